// The conversation a model is given: trimmed to its budget, oldest tool outputs first.

#include "agent/context.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "harness.h"

using namespace vantorelle::runtime;
using vantorelle::json;

namespace {

json msg(const char* role, std::string content) { return {{"role", role}, {"content", std::move(content)}}; }

// Two tool outputs of 4000 characters sit between three short user turns. The trimming test tells
// an untouched output by that exact length, so the size here and the one compared there must
// change together.
json conversation() {
    std::string big(4000, 'o');  // about a thousand tokens
    return json::array({msg("system", "sys"), msg("user", "first"), msg("assistant", "a1"), msg("tool", big),
                        msg("user", "second"), msg("assistant", "a2"), msg("tool", big), msg("user", "third")});
}

TEST(TrimToBudget, OldestToolOutputsGoFirstThenOldestTurns) {
    // The budgets cut ever deeper into the same conversation. The two outputs come to about 2000
    // tokens, so 100000 keeps both and 1500 fits once one is gone. At 200 both must go, while the
    // short turns still fit; at 30 even those turns are too much.
    struct Case {
        int64_t budget;
        int outputs_left;   // tool messages still holding their text
        bool turns_dropped;  // a note stands for left-out turns
    } cases[] = {{100000, 2, false}, {1500, 1, false}, {200, 0, false}, {30, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        // trim_to_budget changes its argument in place, so each case needs a fresh conversation.
        json m = conversation();
        trim_to_budget(m, c.budget);
        int left = 0;
        bool note = false;
        for (const json& x : m) {
            // Comparing the full length counts only outputs that kept all their text; a shortened
            // or replaced one does not count, though its message may still be there.
            if (x["role"] == "tool" && x["content"].get<std::string>().size() == 4000) ++left;
            if (x["role"] == "user" && x["content"].get<std::string>().find("left out to fit") != std::string::npos) note = true;
        }
        EXPECT_EQ(left, c.outputs_left);
        EXPECT_EQ(note, c.turns_dropped);
        EXPECT_EQ(m.front()["role"], "system");
        EXPECT_EQ(m.back()["content"], "third") << "the last user message always stays";
        // Starts at 1 because each message is compared with the one before it. In conversation()
        // both tool messages follow an assistant message, so a user message directly before one
        // means the assistant message was dropped alone.
        for (size_t i = 1; i < m.size(); ++i) {
            if (m[i]["role"] == "tool") {
                EXPECT_NE(m[i - 1]["role"], "user") << "a tool result without its call";
            }
        }
    }
}

// The images of tool results come after those results, in a user message (tool messages carry
// text only); a model that takes no images gets a note; trimming drops them with their results.
TEST(ToolImages, FollowTheirResultsAsImagePartsAndGoWithThem) {
    std::string dir = rt_test::make_temp_dir();
    auto store = std::move(Store::open(dir + "/agent.db")).value();
    ThreadRow thread = store->create_thread(dir, "");
    // The signature followed by plain text is enough here: the image is passed on by its leading
    // bytes and never has to decode as a picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
    std::string image = store->add_attachment(thread.id, "picture.png", "image/png", png)["id"];
    // One assistant message makes two calls, and only the first result has an image. This shows
    // that the image waits until after the second result instead of coming between the two.
    auto stored = [&](const char* second) {
        return std::vector<json>{
            {{"role", "human"}, {"content", "look"}, {"seq", 1}},
            {{"role", "ai"}, {"content", ""}, {"seq", 2},
             {"tool_calls", {{{"id", "c1"}, {"name", "mcp__s__picture"}, {"args", json::object()}},
                             {{"id", "c2"}, {"name", "mcp__s__echo"}, {"args", json::object()}}}}},
            {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "mcp__s__picture"}, {"content", "[image 1: …]"}, {"seq", 3},
             {"attachmentIds", {image}}},
            {{"role", "tool"}, {"tool_call_id", "c2"}, {"name", "mcp__s__echo"}, {"content", "hi"}, {"seq", 4}},
            {{"role", "ai"}, {"content", "Seen."}, {"seq", 5}},
            {{"role", "human"}, {"content", second}, {"seq", 6}},
        };
    };
    // An empty metadata object counts as a model that takes images; only an explicit false for
    // vision turns them off.
    for (bool vision : {true, false}) {
        SCOPED_TRACE(vision);
        ModelChoice model;
        if (!vision) model.metadata = {{"vision", false}};
        Context context(*store, thread, model, "sys");
        json out = context.conversation(stored("next"));
        // The system prompt, the six stored messages and the added images message make eight. It
        // is an ASSERT because the fixed indexes below rely on that count.
        ASSERT_EQ(out.size(), 8u) << out.dump();
        EXPECT_EQ(out[3]["role"], "tool");
        EXPECT_EQ(out[4]["role"], "tool");
        const json& images = out[5];
        EXPECT_EQ(images["role"], "user");
        // The three parts are the general note, a label naming the tool and its call id, and then
        // the image or the text that replaces it. The count is the same with and without vision.
        ASSERT_EQ(images["content"].size(), 3u) << images.dump();
        EXPECT_EQ(images["content"][0]["text"], kToolImagesNote);
        EXPECT_EQ(images["content"][1]["text"], "From mcp__s__picture (c1):");
        if (vision) {
            EXPECT_EQ(images["content"][2]["image_url"]["url"], "data:image/png;base64," + vantorelle::base64_encode(png));
        } else {
            EXPECT_EQ(images["content"][2]["type"], "text");
            EXPECT_NE(images["content"][2]["text"].get<std::string>().find("does not take images"), std::string::npos);
        }
        EXPECT_EQ(out[6]["content"], "Seen.");
    }

    // Trimmed: the images go with the oldest tool outputs, and the last user message stays the
    // user's own, not the images' message.
    Context context(*store, thread, ModelChoice{}, "sys");
    json out = context.conversation(stored("next"));
    trim_to_budget(out, 20);
    EXPECT_EQ(out.back()["content"], "next");
    for (const json& m : out)
        for (const json& part : m["content"].is_array() ? m["content"] : json::array()) EXPECT_NE(part["type"], "image_url");
    // In the middle of a run the images are the last message: the user's request still stays.
    std::vector<json> running = stored("next");
    // Keeps the human message, the assistant's calls and both results, as they stand before the
    // model has answered.
    running.resize(4);
    out = context.conversation(running);
    // The images message has the user role too, so trimming cannot simply take the last user
    // message for the person's request. The next check shows that "look" survives right after the
    // system prompt.
    EXPECT_EQ(out.back()["role"], "user");
    trim_to_budget(out, 20);
    EXPECT_EQ(out[1]["content"], "look") << out.dump();
    // The store is released before the folder holding its database is removed.
    store.reset();
    std::system(("rm -rf " + dir).c_str());
}

// The images of one request, users' and tools' alike, take at most 10 MiB, the newest first; an
// image larger than that on its own, and one whose bytes are not of its type (kept by an older
// runtime), are notes.
TEST(RequestImages, StayWithinTenMiBTheNewestFirstAndAreWhatTheirBytesAre) {
    std::string dir = rt_test::make_temp_dir();
    auto store = std::move(Store::open(dir + "/agent.db")).value();
    ThreadRow thread = store->create_thread(dir, "");
    const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
    const std::string jpeg_signature("\xff\xd8\xff\xe0", 4);
    // Stores a signature followed by the given number of MiB of one letter and answers the
    // attachment's id. The letter later tells which image was sent, and the signature adds to the
    // size: 4 MiB and 8 bytes make 4194312.
    auto image = [&](const std::string& name, const std::string& mime, const std::string& head, size_t mib, char fill) {
        std::string data = head + std::string(mib * 1024 * 1024, fill);
        return store->add_attachment(thread.id, name, mime, data)["id"].get<std::string>();
    };
    const std::string huge = image("huge.png", "image/png", png_signature, 11, 'h');
    // With 0 MiB the data is just the four JPEG signature bytes, stored under a PNG name and type.
    const std::string mislabelled = image("photo.png", "image/png", jpeg_signature, 0, 'j');
    const std::string a = image("a.png", "image/png", png_signature, 4, 'a');
    const std::string b = image("b.png", "image/png", png_signature, 4, 'b');
    const std::string c = image("c.png", "image/png", png_signature, 4, 'c');
    const std::string f = image("f.jpg", "image/jpeg", jpeg_signature, 3, 'f');
    auto call = [](const char* id) { return json{{{"id", id}, {"name", "mcp__s__shot"}, {"args", json::object()}}}; };
    auto result = [](const char* id, const std::string& image, int64_t seq) {
        return json{{"role", "tool"}, {"tool_call_id", id}, {"name", "mcp__s__shot"}, {"content", "[image 1]"},
                    {"seq", seq}, {"attachmentIds", {image}}};
    };
    // From oldest to newest: the two unusable images of the user, then a, b and c from three
    // separate tool calls, then f with the user's latest message.
    std::vector<json> stored = {
        {{"role", "human"}, {"content", "look"}, {"seq", 1}, {"attachmentIds", {huge, mislabelled}}},
        {{"role", "ai"}, {"content", ""}, {"seq", 2}, {"tool_calls", call("c1")}},
        result("c1", a, 3),
        {{"role", "ai"}, {"content", ""}, {"seq", 4}, {"tool_calls", call("c2")}},
        result("c2", b, 5),
        {{"role", "ai"}, {"content", ""}, {"seq", 6}, {"tool_calls", call("c3")}},
        result("c3", c, 7),
        {{"role", "ai"}, {"content", "Seen."}, {"seq", 8}},
        {{"role", "human"}, {"content", "and this"}, {"seq", 9}, {"attachmentIds", {f}}},
    };
    Context context(*store, thread, ModelChoice{}, "sys");
    // Both turns use the same Context, so anything it keeps from the first must not change which
    // images the second gets.
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);  // the next turn gives the same
        json out = context.conversation(stored);
        std::vector<char> given;  // the fill byte of each image given, in order
        size_t total = 0;
        std::string notes;
        for (const json& m : out)
            for (const json& part : m["content"].is_array() ? m["content"] : json::array()) {
                EXPECT_NE(part["type"], "image_ref");
                if (part["type"] == "text") notes += part["text"].get<std::string>() + "\n";
                if (part["type"] != "image_url") continue;
                const std::string url = part["image_url"]["url"];
                // Everything after the comma of the data URL is the base64 text, so the total
                // counts decoded bytes and not the longer encoded form.
                auto data = vantorelle::base64_decode(url.substr(url.find(',') + 1));
                ASSERT_TRUE(data.has_value());
                total += data->size();
                // The signature is at the front, so the last byte is the fill letter.
                given.push_back(data->back());
            }
        // The newest first: f (3 MiB) and c (4 MiB); b would pass 10 MiB, so b and a are left out.
        EXPECT_EQ(given, (std::vector<char>{'c', 'f'}));
        EXPECT_LE(total, kMaxRequestImageBytes);
        EXPECT_NE(notes.find("[The user's image huge.png (image/png, 11534344 bytes) is not shown: it is larger than the "
                             "10 MiB the images of one request to the model may take.]"),
                  std::string::npos)
            << notes;
        EXPECT_NE(notes.find("[The user's image photo.png (image/png, 4 bytes) is not shown: its bytes are not a PNG image.]"),
                  std::string::npos)
            << notes;
        // Images a and b have the same size and type, so their notes begin alike and are counted
        // instead of told apart. c is just as large but was sent, so the count must be 2 and not
        // 3.
        const std::string left = "[An image of this tool result (image/png, 4194312 bytes) was left out";
        size_t left_out = 0;
        for (size_t at = notes.find(left); at != std::string::npos; at = notes.find(left, at + 1)) ++left_out;
        EXPECT_EQ(left_out, 2u) << notes;
    }
    store.reset();
    std::system(("rm -rf " + dir).c_str());
}

TEST(TokenBudget, ComesFromTheModelsMetadata) {
    // With no metadata the budget is 100000, and maxPromptTokens is taken as it is. Otherwise the
    // room for the answer comes off the context length: 10000 less 4000 leaves 6000. A small
    // maxTokens of 1000 still gives 8000, not 9000.
    struct Case {
        json metadata;
        int64_t budget;
    } cases[] = {{json::object(), 100000},
                 {{{"maxPromptTokens", 5000}}, 5000},
                 {{{"contextLength", 10000}, {"maxTokens", 1000}}, 8000},
                 {{{"contextLength", 10000}, {"maxTokens", 4000}}, 6000}};
    for (const Case& c : cases) {
        ModelChoice m;
        m.metadata = c.metadata;
        EXPECT_EQ(token_budget(m), c.budget) << c.metadata.dump();
    }
}

}  // namespace
