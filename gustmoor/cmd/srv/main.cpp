/*
 * Hands the arguments to Main and exits with its status.
 */
#include "gustmoor/cmd/srv/frame.h"

int main(int argc, char** argv) { return gustmoor::cmd::srv::Main(argc, argv); }
