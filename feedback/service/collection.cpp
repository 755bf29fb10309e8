#include "feedback/service/collection.h"

#include <atomic>

#include "feedback/receiver/data_receiver.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/port_file.h"
#include "feedback/service/event_reports.h"
#include "platform/windows.h"

namespace {

constexpr DWORD kCollectionEndWaitMs = 30000;

// Never freed, so that whichever thread ends collection can always reach them.
std::atomic<GPFeedbackServiceDataReceiver*> g_receiver{nullptr};
std::atomic<HANDLE> g_receiver_done{nullptr};
std::atomic<bool> g_collection_ended{false};

}  // namespace

void RunCollection() {
  g_receiver_done.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto* receiver = new GPFeedbackServiceDataReceiver(GetTodayIntermediateFolder, WritePortFile);
  g_receiver.store(receiver);
  // EndCollection sets the flag before it looks for the receiver: either it finds the receiver
  // (and stops it) or this thread sees the flag here and never starts listening.
  if (!g_collection_ended.load() && !receiver->Run())
    ReportListenFailed(GetLastError());
  if (HANDLE done = g_receiver_done.load())
    SetEvent(done);
}

void EndCollection() {
  g_collection_ended.store(true);
  GPFeedbackServiceDataReceiver* receiver = g_receiver.load();
  if (receiver == nullptr)
    return;
  receiver->RequestStop();
  if (HANDLE done = g_receiver_done.load())
    (void)WaitForSingleObject(done, kCollectionEndWaitMs);
}
