// ravlin-cli: drives the engine through its C interface.
#include "app.h"

int main(int argc, char** argv) { return ravlin_cli::cli_main(argc, argv); }
