// The feedback service's worker threads and the start sequence that decides whether they run.
// Threads are started with CreateThread and never joined: they end with the process.
#pragma once

#include "platform/windows.h"

// The record of one worker thread, never freed.
struct ServiceThread {
  BYTE started = 0;
  DWORD(WINAPI* entry)(LPVOID) = nullptr;
  LPVOID argument = nullptr;
  DWORD thread_id = 0;
  HANDLE handle = nullptr;
  const char* name = nullptr;
};

class ServiceThreadManager {
 public:
  // Runs the participation checks, starts the threshold getter, waits for the threshold, creates
  // the feedback folders, starts the receiver and the sender and waits for the stop event.
  // Returns when the service is to stop: 0 after a stop request, 1 when a check ended the
  // start (nobody uses the number).
  int RunStartSequence(HANDLE stop_event);

 private:
  bool Participates(HANDLE stop_event);

  ServiceThread* receiver_ = nullptr;
  ServiceThread* sender_ = nullptr;
  ServiceThread* threshold_getter_ = nullptr;
};

// Creates the record and starts its thread; the result of the start is not examined.
ServiceThread* StartServiceThread(DWORD(WINAPI* entry)(LPVOID), const char* name);
