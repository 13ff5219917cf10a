// tabrix-passwd: prints the hash of a password read from standard input, as
// the initial password hash setting of the default users expects it.
#include "orm/TabrixAuthUser.h"

int main(int argc, char** argv) { return kav::TabrixPasswdMain(argc, argv); }
