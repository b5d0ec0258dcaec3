/*
 * Program entry point that hands the command line to vantorelle::run.
 */
#include "app/app.h"

int main(int argc, char** argv) { vantorelle::run(argc, argv); }
