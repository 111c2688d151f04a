/*
 * Hands runScale straight to toolMain, whose result is the exit status.
 */
#include <unistd.h>

#include "ordtest/run/tool.h"
#include "ordtest/tools/scale.h"

int main(int argc, char** argv) { return ordtest::toolMain(ordtest::runScale, argc, argv); }
