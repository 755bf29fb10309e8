// The descriptor-set helpers, byte order and dotted-decimal text of Winsock.
#include <cstdio>
#include <cstring>

#include "platform/ws2_32/winsock2.h"

// Adding a handle twice leaves one entry. A full set drops the new handle without an error, so
// only FD_ISSET shows it.
void FD_SET(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s)
      return;
  }
  if (set->fd_count < FD_SETSIZE)
    set->fd_array[set->fd_count++] = s;
}

// Closes the gap so that the first fd_count entries stay packed and in order: clearing B from {A,
// B, C} moves one entry and leaves {A, C}.
void FD_CLR(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      std::memmove(&set->fd_array[i], &set->fd_array[i + 1],
                   (set->fd_count - i - 1) * sizeof(SOCKET));
      --set->fd_count;
      return;
    }
  }
}

int FD_ISSET(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s)
      return 1;
  }
  return 0;
}

// Swaps the two bytes: 80 is 0x0050 and becomes 0x5000.
u_short htons(u_short value) {
  return static_cast<u_short>(((value & 0xFF) << 8) | (value >> 8));
}

u_short ntohs(u_short value) {
  return htons(value);
}

// The cast limits the swap to 32 bits: 0x7F000001 becomes 0x0100007F.
u_long htonl(u_long value) {
  auto v = static_cast<std::uint32_t>(value);
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

u_long ntohl(u_long value) {
  return htonl(value);
}

char* inet_ntoa(in_addr address) {
  thread_local char text[16];
  const auto& b = address.S_un.S_un_b;
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
  return text;
}

u_long inet_addr(const char* text) {
  if (text == nullptr)
    return INADDR_NONE;
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
    return INADDR_NONE;
  in_addr address{};
  u_char* bytes = &address.S_un.S_un_b.s_b1;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > 255)
      return INADDR_NONE;
    bytes[i] = static_cast<u_char>(parts[i]);
  }
  return address.S_un.S_addr;
}
