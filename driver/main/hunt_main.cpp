#include "ordtest/hunt.h"
#include "ordtest/tool.h"

int main(int argc, char** argv) { return ordtest::toolMain(ordtest::runHunt, argc, argv); }
