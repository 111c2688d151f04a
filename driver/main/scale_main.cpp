#include <unistd.h>

#include "ordtest/scale.h"
#include "ordtest/tool.h"

int main(int argc, char** argv) { return ordtest::toolMain(ordtest::runScale, argc, argv); }
