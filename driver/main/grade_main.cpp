/*
 * Hands runGrade straight to toolMain, whose result is the exit status.
 */
#include "ordtest/grade/grade.h"
#include "ordtest/run/tool.h"

int main(int argc, char** argv) { return ordtest::toolMain(ordtest::runGrade, argc, argv); }
