/*
 * Passes the process arguments to runMain and returns its exit code.
 */
#include "app/entry_point.h"

int main(int argc, char** argv) { return vexa::app::runMain(argc, argv); }
