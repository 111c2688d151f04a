/*
 * Runs ordtest on std::cout and exits with the status it returns.
 */
#include <iostream>

#include "ordtest.h"

int main(int argc, char** argv) { return runOrdtest(argc, argv, std::cout); }
