// Stand-ins for the desktop's services on the private session bus of a test: a well-known name
// with one object whose method calls are recorded and answered with nothing, and whose properties
// come from a table. Each runs on a connection and a thread of its own, so the program under test
// can call it while the test thread blocks. Any thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {

struct RecordedCall {
  std::string sender;
  std::string method;
  // The argument tuple, for closer looks.
  std::shared_ptr<GVariant> parameters;

  // The argument at `index` when it is a text (or an object path).
  [[nodiscard]] std::string text(std::size_t index) const;
  // The argument at `index` when it is a list of texts.
  [[nodiscard]] std::vector<std::string> texts(std::size_t index) const;
};

class BusPeer {
public:
  // Properties of the object's interface, built anew for every read.
  using Properties = std::map<std::string, std::function<GVariant*()>>;

  // Owns `name` on the session bus and serves `interface_xml` (one interface) at `path`. Fails
  // the test when the name cannot be owned.
  BusPeer(std::string name, std::string path, std::string interface_xml, Properties properties = {});
  // Closes the connection, which gives the name up.
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  [[nodiscard]] std::vector<RecordedCall> calls() const;
  // Waits until some call satisfies `match`, at most `limit`.
  [[nodiscard]] bool wait_for(const std::function<bool(const RecordedCall&)>& match,
                              std::chrono::seconds limit = std::chrono::seconds(20)) const;

private:
  void run();
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self);

  // Constant after construction.
  const std::string name_;
  const std::string path_;
  const std::string interface_xml_;
  const Properties properties_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;              // guarded by mutex_
  bool owned_ = false;              // guarded by mutex_
  GMainContext* context_ = nullptr; // set before ready_
  GMainLoop* loop_ = nullptr;       // set before ready_
  std::vector<RecordedCall> calls_; // guarded by mutex_
  std::thread thread_;
};

} // namespace tessalytack::testing
