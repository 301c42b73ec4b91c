/*
 * Puts one D-Bus object with a well-known name on the session bus and keeps the method calls made
 * to it for a test to inspect. The constructor starts a thread and blocks until run() has tried to
 * claim the name; run() then stays in its own main loop, where GDBus delivers calls and property
 * reads. on_method_call appends to calls_ under mutex_ and wakes wait_for, while calls() hands out
 * a copy. The destructor has the loop quit from within its own context and joins the thread, by
 * which time run() has released what it made.
 */
#include "desktop/bus_peer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tessalytack::testing {
namespace {

constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

} // namespace

std::string RecordedCall::text(std::size_t index) const {
  if (!parameters || index >= g_variant_n_children(parameters.get()))
    return {};
  GVariant* child = g_variant_get_child_value(parameters.get(), index);
  std::string value =
      g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(child, nullptr)
          : "";
  g_variant_unref(child);
  return value;
}

std::vector<std::string> RecordedCall::texts(std::size_t index) const {
  std::vector<std::string> values;
  if (!parameters || index >= g_variant_n_children(parameters.get()))
    return values;
  GVariant* child = g_variant_get_child_value(parameters.get(), index);
  if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING_ARRAY)) {
    const gchar** strings = g_variant_get_strv(child, nullptr);
    for (const gchar** s = strings; *s; ++s)
      values.emplace_back(*s);
    // The strings belong to child, and just the array is freed here; they were copied above,
    // before child is released.
    g_free(strings);
  }
  g_variant_unref(child);
  return values;
}

BusPeer::BusPeer(std::string name, std::string path, std::string interface_xml, Properties properties)
    : name_(std::move(name)), path_(std::move(path)), interface_xml_(std::move(interface_xml)),
      properties_(std::move(properties)) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  EXPECT_TRUE(owned_) << "cannot own " << name_;
}

BusPeer::~BusPeer() {
  // Queued on the peer's own context, so the quit is carried out by the loop itself; a direct call
  // made before g_main_loop_run would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void BusPeer::run() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers calls to the thread-default context in force at registration, so this must come
  // before it; otherwise they would wait for the default context's loop.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = address
                             ? g_dbus_connection_new_for_address_sync(
                                   address,
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, nullptr)
                             : nullptr;
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(("<node>" + interface_xml_ + "</node>").c_str(), nullptr);
  guint registration = 0;
  bool owned = false;
  // A failure up to here leaves owned false but still reaches ready_, so the constructor reports
  // it instead of waiting for ever.
  if (bus && node && node->interfaces && node->interfaces[0]) {
    static const GDBusInterfaceVTable vtable{&BusPeer::on_method_call, &BusPeer::on_get_property, nullptr, {}};
    // The object is in place before the name is asked for, so a program that sees the name appear
    // can call it at once.
    registration =
        g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned = answer == kPrimaryOwner;
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    context_ = context;
    loop_ = loop;
    owned_ = owned;
    ready_ = true;
  }
  changed_.notify_all();
  g_main_loop_run(loop);
  if (registration)
    g_dbus_connection_unregister_object(bus, registration);
  if (bus) {
    // Closing the connection gives the name up before the destructor returns.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (node)
    g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

std::vector<RecordedCall> BusPeer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool BusPeer::wait_for(const std::function<bool(const RecordedCall&)>& match, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  // match runs with mutex_ held, so it must not call calls() or wait_for on the same peer. Calls
  // recorded before the wait count as well.
  return changed_.wait_for(lock, limit, [&] {
    for (const RecordedCall& call : calls_)
      if (match(call))
        return true;
    return false;
  });
}

void BusPeer::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* peer = static_cast<BusPeer*>(self);
  // parameters is borrowed from the invocation; this reference keeps it alive for the record and
  // is given back by the shared_ptr's deleter.
  g_variant_ref(parameters);
  {
    std::lock_guard lock(peer->mutex_);
    peer->calls_.push_back({sender ? sender : "", method, std::shared_ptr<GVariant>(parameters, g_variant_unref)});
  }
  peer->changed_.notify_all();
  // Recorded first, answered second: a caller that has its reply can rely on the call being in
  // calls().
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* BusPeer::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self) {
  auto* peer = static_cast<BusPeer*>(self);
  auto found = peer->properties_.find(property);
  if (found == peer->properties_.end()) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
  return found->second();
}

} // namespace tessalytack::testing
