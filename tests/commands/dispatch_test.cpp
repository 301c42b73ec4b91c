#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessalytack::commands {
namespace {

struct Answers {
  std::vector<std::pair<bool, Json>> seen; // resolved?, value
};

class RecordingTarget final : public ReplyTarget {
public:
  explicit RecordingTarget(Answers& answers) : answers_(answers) {}
  void resolve(Json value) override { answers_.seen.emplace_back(true, std::move(value)); }
  void reject(Json value) override { answers_.seen.emplace_back(false, std::move(value)); }

private:
  Answers& answers_;
};

class NoEvents final : public EventSink {
public:
  void emit(std::string_view, Json) override {}
};

void echo_name(Call call, const CommandContext&) { call.reply.resolve(Json(call.name)); }

const CommandEntry kTable[] = {{"get_library_status", echo_name}, {"undo", echo_name}, {"retry_library", echo_name}};

TEST(Dispatch, NamesMatchOnlyByteForByte) {
  NoEvents events;
  Dispatcher dispatcher(kTable, CommandContext{events});
  for (std::string_view name : {"get_library_status", "undo", "retry_library"}) {
    ASSERT_NE(dispatcher.find(name), nullptr) << name;
    EXPECT_EQ(dispatcher.find(name)->name, name);
  }
  for (std::string_view name : {"Get_library_status", "get_library_status ", "get-library-status", "GET_LIBRARY_STATUS",
                                "und", "retry_librar", "", "get_library_statusx"})
    EXPECT_EQ(dispatcher.find(name), nullptr) << name;
  EXPECT_EQ(dispatcher.find(std::string_view("undo\0", 5)), nullptr);
}

TEST(Dispatch, KnownNameRunsItsCommandUnknownNameIsLeftToTheCaller) {
  NoEvents events;
  Dispatcher dispatcher(kTable, CommandContext{events});
  Answers answers;
  Call known{"undo", Json::object(), Reply(std::make_unique<RecordingTarget>(answers))};
  EXPECT_TRUE(dispatcher.invoke(known));
  Call unknown{"redo", Json::object(), Reply(std::make_unique<RecordingTarget>(answers))};
  EXPECT_FALSE(dispatcher.invoke(unknown));
  EXPECT_EQ(answers.seen.size(), 1u);
  unknown.reply.reject(Json(command_not_found_text(unknown.name)));
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[0], std::make_pair(true, Json("undo")));
  EXPECT_EQ(answers.seen[1], std::make_pair(false, Json("Command redo not found")));
}

TEST(Dispatch, ReplyAnswersOnceAndADroppedReplyRejects) {
  Answers answers;
  {
    Reply reply(std::make_unique<RecordingTarget>(answers));
    reply.resolve(Json(1));
    reply.resolve(Json(2));
    reply.reject(Json(3));
  }
  { Reply dropped(std::make_unique<RecordingTarget>(answers)); }
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[0], std::make_pair(true, Json(1)));
  EXPECT_FALSE(answers.seen[1].first);
  EXPECT_TRUE(answers.seen[1].second.is_string());
}

TEST(Dispatch, TheProgramTableHoldsValidNames) {
  for (const CommandEntry& entry : command_table()) {
    EXPECT_GE(entry.name.size(), 4u);
    EXPECT_LE(entry.name.size(), 26u);
  }
}

} // namespace
} // namespace tessalytack::commands
