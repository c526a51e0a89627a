// The byte reader's queue and the calls on it that both rooms share.
#include "platform/console_terminal.h"
#include "platform/console_terminal_internal.h"

ConsoleTypedAhead& ConsoleQueue() {
  static ConsoleTypedAhead queue;
  return queue;
}

int ConsoleTakeQueued() {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  if (!q.bytes.empty()) {
    const int byte = q.bytes.front();
    q.bytes.pop_front();
    return byte;
  }
  return q.ended ? kConsoleEndOfInput : kConsoleNoByte;
}

int ConsoleMarkInputEnded() {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  q.ended = true;
  return kConsoleEndOfInput;
}

void ConsoleUnreadByte(int byte) {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  q.bytes.push_front(static_cast<unsigned char>(byte));
}

void ConsoleKeepTypedAhead(std::string_view bytes) {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  for (char c : bytes) q.bytes.push_back(static_cast<unsigned char>(c));
}

bool ConsoleInputEnded() {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.ended && q.bytes.empty();
}
