/*
 * Hands control to server_main and returns its result as the exit code.
 */
#include "core/main_loop.h"

int main()
{
    return server_main();
}
