#include "cli/app.h"

int main(int argc, char** argv) { return huevane::cli::Run(argc, argv); }
