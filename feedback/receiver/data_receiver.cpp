#include "feedback/receiver/data_receiver.h"

#include <algorithm>
#include <cstdio>

#include "common/api_text.h"
#include "common/uuid_text.h"
#include "common/wide_text.h"

namespace {

void Say(const char* format, auto... values) {
  std::printf(format, values...);
  std::fflush(stdout);
}

}  // namespace

GPFeedbackServiceDataReceiver::GPFeedbackServiceDataReceiver(
    std::function<std::string()> today_intermediate_folder,
    std::function<bool(std::uint16_t port)> write_port_file,
    ReceiverLimits limits)
    : today_intermediate_folder_(std::move(today_intermediate_folder)),
      write_port_file_(std::move(write_port_file)),
      limits_(limits) {}

GPFeedbackServiceDataReceiver::~GPFeedbackServiceDataReceiver() {
  std::lock_guard lock(server_mutex_);
  if (server_socket_)
    server_socket_->DrainAndCloseAllConnections();
  server_socket_.reset();
  files_.clear();
}

bool GPFeedbackServiceDataReceiver::SetUp() {
  std::unique_ptr<GPFeedbackServiceServerSocket> server;
  try {
    server = std::make_unique<GPFeedbackServiceServerSocket>("127.0.0.1", 0);
  } catch (const SocketError& error) {
    Say("%s\n", error.what());
    return false;
  }
  // The port file is written only once the socket listens, so that a player never finds a port
  // that nobody serves; a failed listen is handled like a failed bind.
  if (!server->Bind() || !server->Listen())
    return false;
  if (!write_port_file_(server->port())) {
    Say("Unable to write the port file\n");
    ExitProcess(1);
  }
  server->SetServerListener(this);
  std::lock_guard lock(server_mutex_);
  server_socket_ = std::move(server);
  port_.store(server_socket_->port());
  return true;
}

bool GPFeedbackServiceDataReceiver::Run() {
  if (!SetUp())
    return false;
  // A stop asked for before the port was known cannot have woken the loop: look again now.
  while (!stop_requested_.load() && server_socket_->Poll()) {
  }
  std::lock_guard lock(server_mutex_);
  // What players sent before the stop is written, and every file closed, before Run returns.
  server_socket_->DrainAndCloseAllConnections();
  server_socket_.reset();
  port_.store(0);
  return true;
}

void GPFeedbackServiceDataReceiver::RequestStop() {
  stop_requested_.store(true);
  std::lock_guard lock(server_mutex_);
  if (server_socket_)
    server_socket_->RequestStop();
}

std::uint32_t GPFeedbackServiceDataReceiver::RefusedConnections() {
  std::lock_guard lock(server_mutex_);
  return server_socket_ ? server_socket_->RefusedCount() : 0;
}

void GPFeedbackServiceDataReceiver::CountDay(const std::string& folder) {
  if (folder == day_.folder)
    return;
  day_ = DayUse{folder, 0, 0};
  if (folder.empty())
    return;  // no folder: nothing to count, and every file creation fails anyway
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(ApiText(Utf8ToWide(folder + "\\*")), &entry);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ++day_.files;
      day_.bytes += (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

bool GPFeedbackServiceDataReceiver::DayIsFull() const {
  return day_.files >= limits_.day_files || day_.bytes >= limits_.day_bytes;
}

void GPFeedbackServiceDataReceiver::OnAccept(GPFeedbackServiceSocket* connection) {
  connection->SetListener(this);
  std::string folder = today_intermediate_folder_();
  CountDay(folder);
  if (DayIsFull()) {
    Say("Today's intermediate folder is full; closing %d\n",
        static_cast<int>(connection->handle()));
    server_socket_->CloseConnection(connection);
    return;
  }
  // The file is named now, in the folder of the day the connection was accepted, but created
  // only with the first byte: a connection that sends nothing leaves no file and does not count
  // toward the day's caps.
  auto open = std::make_unique<OpenFile>();
  open->path = folder + "\\" + NewUuidText();
  files_.emplace(connection, std::move(open));
}

bool GPFeedbackServiceDataReceiver::CreateOnFirstByte(GPFeedbackServiceSocket* connection,
                                                      OpenFile& open) {
  int handle = static_cast<int>(connection->handle());
  if (DayIsFull()) {
    Say("Today's intermediate folder is full; closing %d\n", handle);
    files_.erase(connection);
    server_socket_->CloseConnection(connection);
    return false;
  }
  if (!open.file.Create(Utf8ToWide(open.path))) {
    // The connection is still served; what it sends is dropped.
    Say("Successfully connected to a socket. Couldn't create log file at %s\n", open.path.c_str());
    files_.erase(connection);
    return false;
  }
  if (open.path.rfind(day_.folder, 0) == 0)
    ++day_.files;
  Say("Successfully connected to a socket: %d. Dumping data in %s\n", handle, open.path.c_str());
  return true;
}

void GPFeedbackServiceDataReceiver::OnReceive(GPFeedbackServiceSocket* connection,
                                              const char* bytes,
                                              std::int32_t length) {
  auto found = files_.find(connection);
  if (found == files_.end() || length <= 0)
    return;
  OpenFile& open = *found->second;
  if (!open.file.is_open() && !CreateOnFirstByte(connection, open))
    return;
  if (open.file.stored() + static_cast<std::uint64_t>(length) > limits_.connection_bytes) {
    DropOversized(connection, open);
    return;
  }
  if (open.path.rfind(day_.folder, 0) == 0)
    day_.bytes += static_cast<std::uint64_t>(length);
  if (!open.file.Append(bytes, static_cast<std::size_t>(length))) {
    // Keep what reached the disk; the rest of this connection is dropped.
    Say("Couldn't write to %s\n", open.path.c_str());
    open.file.Close();
    files_.erase(found);
  }
}

void GPFeedbackServiceDataReceiver::DropOversized(GPFeedbackServiceSocket* connection,
                                                  OpenFile& open) {
  Say("Connection %d sent more than %llu bytes; removing %s\n",
      static_cast<int>(connection->handle()),
      static_cast<unsigned long long>(limits_.connection_bytes), open.path.c_str());
  if (open.path.rfind(day_.folder, 0) == 0) {
    day_.bytes -= std::min(day_.bytes, open.file.stored());
    day_.files -= day_.files > 0 ? 1 : 0;
  }
  open.file.Remove();
  files_.erase(connection);
  server_socket_->CloseConnection(connection);  // calls OnClose, which finds no file
}

void GPFeedbackServiceDataReceiver::OnClose(GPFeedbackServiceSocket* connection) {
  Say("Closing %d\n", static_cast<int>(connection->handle()));
  auto found = files_.find(connection);
  if (found == files_.end())
    return;
  if (!found->second->file.Close())
    Say("Couldn't write to %s\n", found->second->path.c_str());
  files_.erase(found);
}
