// open and sigaction that end the process when they fail.
#pragma once

#include <csignal>

int xopen(const char *path, int flags, int mode);
void xsigaction(int sig, const struct sigaction *action);
