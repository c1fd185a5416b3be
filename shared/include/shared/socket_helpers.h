// Thin wrappers over the socket calls. The set calls (Socket, Bind, Listen, Accept, Connect)
// print the failing step with perror and end the process with status 1; the transfer calls report
// how they went by their result. Two variants share these declarations: ms_sockets (the mission
// server) and wrap_sockets (the multicast node supervisor and the programs that carry it); they
// differ in Close, Readn and Writen as noted below.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

[[noreturn]] void perr_exit(const char* text);
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr* addr, socklen_t len);
int Listen(int fd, int backlog);
int Accept(int fd, struct sockaddr* addr, socklen_t* len);
int Connect(int fd, const struct sockaddr* addr, socklen_t len);
// ms_sockets: a failure ends the process ("close error"); wrap_sockets: prints it and returns -1.
int Close(int fd);
ssize_t Read(int fd, void* buffer, size_t count);
ssize_t Write(int fd, const void* data, size_t count);
bool check_connection(int fd);

// One byte from the descriptor's read-ahead buffer: 1 a byte, 0 end of stream, -1 read failure.
// Close the descriptor with Close so that its left-over bytes are forgotten.
ssize_t my_read(int fd, char* out);
// One line, at most size - 1 bytes, the "\n" kept, terminated by a 0 byte.
ssize_t Readline(int fd, void* buffer, size_t size);

// Block transfers over a non-blocking socket (the mission server's variant).
// Readn: count on success; a short count after about 1 s without progress; -1 peer closed; -2 error.
ssize_t Readn(int fd, char* buffer, size_t count);
// Writen: count on success; a short count after 101 refusals in a row; -1 nothing written; -2 error.
ssize_t Writen(int fd, const char* data, size_t count);
