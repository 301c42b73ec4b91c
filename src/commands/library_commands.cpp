#include "commands/library_commands.hpp"

#include "library_open/library_open.hpp"
#include "records/json_form.hpp"

#include <fmt/format.h>

namespace tessalytack::commands {
namespace {

// The page learns the call cannot run rather than waiting for an answer.
void reject_unmanaged(Call& call) {
  call.reply.reject(Json(fmt::format("the state `library` of command `{}` is not managed", call.name)));
}

} // namespace

void run_get_library_status(Call call, const CommandContext& context) {
  if (!context.library)
    return reject_unmanaged(call);
  call.reply.resolve(records::to_json(context.library->library().status()));
}

void run_retry_library(Call call, const CommandContext& context) {
  if (!context.library)
    return reject_unmanaged(call);
  (void)context.library->retry(context.events);
  call.reply.resolve(nullptr);
}

} // namespace tessalytack::commands
