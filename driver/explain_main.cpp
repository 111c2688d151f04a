#include <iostream>

#include "explain.h"

int main(int argc, char** argv) { return runExplain(argc, argv, std::cout); }
