/*
 * Hands the command line to vantorelle::run; a normal return exits with 0.
 */
#include "lib.h"

int main(int argc, char** argv) { vantorelle::run(argc, argv); }
