// kavlz: compresses, restores and checks KavLZ file containers.
#include "compress/KavLZTool.h"

int main(int argc, char** argv) { return kav::KavLZToolMain(argc, argv); }
