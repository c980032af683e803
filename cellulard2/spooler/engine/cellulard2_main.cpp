// Entry point of the SMS engine; the engine itself lives in the modules.
#include "spooler/engine/startup.h"
#include "foundation/process.h"

int main(int argc, char **argv)
{
    // No static destructors: the status threads of the main process may still run.
    engine_exit(engine_main(argc, argv));
}
