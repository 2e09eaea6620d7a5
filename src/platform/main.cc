/*
 * Starts the program by handing the command line to main_entry.
 */
#include "platform/application.h"

int main(int argc, char** argv) { tolvanrik::platform::main_entry(argc, argv); }
