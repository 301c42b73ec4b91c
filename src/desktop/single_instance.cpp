/*
 * Keeps one program per session by means of a bus name and an object that takes calls. claim
 * registers the object, asks for the name and, if another connection owns it, sends this start
 * there through hand_over; forward_activation_token tries the same earlier when the environment
 * holds a token. In the owning program a call enters at on_method_call, waits for the bus to tell
 * the caller's uid, is answered, and then reaches the callback through accept. The registered
 * object carries a raw pointer to the instance, so the destructor withdraws it before the memory
 * goes.
 */
#include "desktop/single_instance.hpp"

#include "desktop/gobject_ptr.hpp"
#include "desktop/session_bus.hpp"
#include "shell/single_instance_names.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <unistd.h>

#include <cstring>

namespace tessalytack::desktop {
namespace {

constexpr int kHandOverTimeoutMs = 5000;
// A request flag, unlike the two reply codes below, one of which is also 4. Without it the bus
// would queue this program for a taken name and make it owner later; with it a taken name is
// answered with 3.
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// GDBus checks incoming calls against this description and refuses other argument types itself, so
// accept can unpack "(ass)" without testing. The argument types must stay in step with hand_over
// and accept.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg type="as" name="args" direction="in"/>
      <arg type="s" name="cwd" direction="in"/>
    </method>
  </interface>
</node>)";

// Parsed on first use and kept for the rest of the process; the caller gets a borrowed pointer.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// Carries one call across the asynchronous uid lookup; the lookup's completion function deletes
// it.
struct UidCheck {
  SingleInstance* instance;
  GDBusMethodInvocation* invocation;
};

} // namespace

bool hand_over(std::string_view identifier, std::span<const std::string> argv,
               const std::optional<std::string>& token) {
  GDBusConnection* bus = session_bus();
  if (!bus)
    return false;
  const std::string name = shell::single_instance_name(identifier);
  const std::string path = shell::single_instance_object_path(name);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  // D-Bus strings are UTF-8 without NUL; GVariant aborts on anything else.
  for (const std::string& arg : argv)
    g_variant_builder_add(&args, "s", shell::valid_utf8(arg.c_str()).c_str());
  if (token)
    g_variant_builder_add(&args, "s", shell::valid_utf8(std::string(shell::kActivationTokenPrefix) + *token).c_str());
  const std::string folder = shell::working_folder_text();
  GError* raw_error = nullptr;
  // Without auto-start the bus fails the call at once if nobody owns the name, instead of trying
  // to launch a service for it. Any normal reply counts as taken; an error reply, such as the uid
  // refusal, or a timeout gives false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), std::string(shell::kSingleInstanceInterface).c_str(),
      std::string(shell::kSingleInstanceMember).c_str(), g_variant_new("(ass)", &args, folder.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!reply)
    return false;
  g_variant_unref(reply);
  return true;
}

bool forward_activation_token(std::string_view identifier, std::span<const std::string> argv) {
  const std::optional<std::string> token = shell::activation_token_from_environment();
  if (!token)
    return false;
  // Both `no` and `failed` give false here, so a start whose token cannot be forwarded can still
  // go on to claim.
  if (bus_name_has_owner(shell::single_instance_name(identifier)) != commands::NameOwner::yes)
    return false;
  return hand_over(identifier, argv, token);
}

SingleInstance::Claim SingleInstance::claim(std::string_view identifier, std::span<const std::string> argv) {
  GDBusConnection* bus = session_bus();
  if (!bus)
    return {};
  std::string name = shell::single_instance_name(identifier);
  const std::string path = shell::single_instance_object_path(name);
  // The object stands before the name is taken, so that no hand-over finds the name without it.
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(bus, name, 0));
  static const GDBusInterfaceVTable vtable{&SingleInstance::on_method_call, nullptr, nullptr, {}};
  instance->registration_ =
      g_dbus_connection_register_object(bus, path.c_str(), interface_info(), &vtable, instance.get(), nullptr, nullptr);
  // Zero means the registration failed. The destructor tests the same value, so this early return
  // neither unregisters an object nor releases a name.
  if (instance->registration_ == 0)
    return {};
  GError* raw_error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), kRequestNameDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  // Stays 0 when the call fails, which matches neither code below. So 1 or 4 keeps the instance, 3
  // leads to a hand-over, and a failed call gives neither a hand-over nor an instance.
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer == kPrimaryOwner || answer == kAlreadyOwner)
    return {false, std::move(instance)};
  // The object is withdrawn before the hand-over blocks, so this start serves no calls while it
  // waits for the other program.
  instance.reset();
  // Someone else holds the name: hand this start over; when that fails, run on our own.
  return {reply != nullptr && hand_over(identifier, argv, std::nullopt), nullptr};
}

SingleInstance::~SingleInstance() {
  if (registration_)
    g_dbus_connection_unregister_object(bus_, registration_);
  // Let go of the name now rather than when the process ends: a program started next (the
  // restart after an update) must own it, not hand its start to this one.
  if (registration_) {
    // The shared connection stays open after this object is gone, so the bus would not drop the
    // name by itself. The blocking call returns after the bus has handled the release; its result
    // is not examined.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply)
      g_variant_unref(reply);
  }
}

void SingleInstance::on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
                                    const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  if (std::strcmp(interface, "org.SingleInstance.DBus") != 0 || std::strcmp(method, "ExecuteCallback") != 0 ||
      !sender) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no such method");
    return;
  }
  // Only a start of this same user may hand over: the bus says who the caller is.
  auto* check = new UidCheck{static_cast<SingleInstance*>(self), invocation};
  // Asynchronous, so the main loop keeps running during the lookup. The caller stays waiting until
  // one of the return functions below uses up the invocation.
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<UidCheck> check(static_cast<UidCheck*>(data));
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        guint32 uid = 0;
        if (reply) {
          g_variant_get(reply, "(u)", &uid);
          g_variant_unref(reply);
        }
        // The missing reply is tested separately because uid is still 0 then, which would equal
        // the effective uid of a program running as root.
        if (!reply || uid != ::geteuid()) {
          g_dbus_method_invocation_return_error_literal(check->invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                        "only a start of the same user is taken");
          return;
        }
        // Returning a value gives up the invocation, which owns the parameters; the extra
        // reference keeps them valid for accept.
        GVariant* parameters = g_dbus_method_invocation_get_parameters(check->invocation);
        g_variant_ref(parameters);
        // Answer first: the second start waits for it and ends at once.
        g_dbus_method_invocation_return_value(check->invocation, nullptr);
        check->instance->accept(parameters);
        g_variant_unref(parameters);
      },
      check);
}

void SingleInstance::accept(GVariant* parameters) {
  GVariantIter* iter = nullptr;
  const gchar* folder = nullptr;
  // The & makes `folder` point into `parameters`, so the caller must hold its reference until
  // accept returns. The iterator is allocated here and has to be freed.
  g_variant_get(parameters, "(as&s)", &iter, &folder);
  std::vector<std::string> argv;
  const gchar* arg = nullptr;
  // Each `arg` is borrowed from the variant too; emplace_back makes the copy that the callback
  // receives.
  while (g_variant_iter_next(iter, "&s", &arg))
    argv.emplace_back(arg);
  g_variant_iter_free(iter);
  if (callback_)
    callback_(std::move(argv), folder);
}

void apply_activation_token(GtkWindow* window, const std::string& token) {
  // Null until the window is realized; the widget's own display is used then.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = native ? gdk_window_get_display(native) : gtk_widget_get_display(GTK_WIDGET(window));
  if (!display)
    return;
#ifdef GDK_WINDOWING_WAYLAND
  // Under Wayland the token is set on the display, elsewhere on the window. The type is compared
  // by name, since a GTK built with Wayland support can still be running on X11.
  if (std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    return;
  }
#endif
  gtk_window_set_startup_id(window, token.c_str());
}

} // namespace tessalytack::desktop
