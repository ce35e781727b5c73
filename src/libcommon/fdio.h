// Whole writes and a fork with two pipes between parent and child.
#pragma once

int write_all(int fd, const void *data, int length);
int pipe_fork(int *write_fd, int *read_fd);
