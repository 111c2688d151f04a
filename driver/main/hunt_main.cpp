/*
 * Hands runHunt straight to toolMain, whose result is the exit status.
 */
#include "ordtest/run/tool.h"
#include "ordtest/tools/hunt.h"

int main(int argc, char** argv) { return ordtest::toolMain(ordtest::runHunt, argc, argv); }
