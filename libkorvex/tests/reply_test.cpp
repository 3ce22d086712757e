// Reply parsing: replies built into elements, unwrapped to `results`, and
// hostile or broken replies turned into failures.
#include <korvex/reply.h>
#include <korvex/status.h>

#include <adt/stab.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <ctime>
#include <malloc.h>
#include <unistd.h>

#include <korvex/http.h>

#include "../src/chunked.h"
#include "../src/invoke_common.h"
#include "korvex_support.h"

using testsupport::ElemPtr;
using testsupport::Outcome;
using testsupport::outcome_of;

namespace {

// Parses a whole reply with a fresh context and returns the outcome element, which outlives the
// context destroyed here.
ElemPtr parse(const std::string& reply) {
    testsupport::ensure_started();
    xml_context_rec* context = xml_create();
    EXPECT_TRUE(context);
    // The parse call returns 1 even for broken replies: every failure below shows in the outcome
    // element instead.
    EXPECT_EQ(xml_parse_string(reply.c_str(), context), 1);
    ElemPtr outcome(kx_reply_outcome(context));
    xml_destroy(context);
    EXPECT_TRUE(outcome);
    return outcome;
}

std::string reply(const std::string& inner) { return "<korvex version='1.1'>" + inner + "</korvex>"; }

// Levels count the root and results as the first two, so nested(3) is "<korvex><results
// status='passed'><l></l></results></korvex>" and nested(20) holds 18 l elements.
std::string nested(int levels) {
    std::string open = "<korvex><results status='passed'>", close = "</results></korvex>";
    for (int i = 2; i < levels; ++i) {
        open += "<l>";
        close = "</l>" + close;
    }
    return open + close;
}

// A file whose text must never reach a reply.
class SecretFile {
public:
    // The file is named by process id, so test processes running at once use files of their own.
    SecretFile() : path_(std::filesystem::temp_directory_path() / ("kx-secret-" + std::to_string(::getpid()))) {
        std::ofstream(path_) << "TOPSECRET-MARKER";
    }
    ~SecretFile() { std::filesystem::remove(path_); }
    std::string url() const { return "file://" + path_.string(); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A peer that sends the start of a reply and then the same piece for ever,
// until the reader closes its end of the connection.
class EndlessPeer {
public:
    // One end of a socket pair is wrapped as a plain connection for the reader. The other end is
    // written by a thread of its own.
    EndlessPeer(const std::string& head, const std::string& piece) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection_ = http_conn_wrap(new shttpc_rec{SHTTPC_PLAIN, fds[0], nullptr, nullptr, 0});
        writer_ = std::thread([this, fd = fds[1], head, piece] {
            // Sending goes on until a send fails, which happens once the reader has closed its
            // end. MSG_NOSIGNAL makes that a failed send rather than SIGPIPE.
            for (bool ok = send_all(fd, head); ok;) ok = send_all(fd, piece);
            ::close(fd);
        });
    }
    // The connection is closed before the join, so the writer's next send fails and its thread can
    // end. The other way round, the join would wait for ever.
    ~EndlessPeer() {
        http_close(connection_);
        writer_.join();
    }
    EndlessPeer(const EndlessPeer&) = delete;
    EndlessPeer& operator=(const EndlessPeer&) = delete;

    http_conn_rec* connection() const { return connection_; }
    size_t sent() const { return sent_; }

private:
    bool send_all(int fd, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
        return true;
    }

    http_conn_rec* connection_ = nullptr;
    // Atomic because the writer thread adds to it while the test thread reads sent().
    std::atomic<size_t> sent_{0};
    std::thread writer_;
};

// One chunk in chunked framing: "abc" gives "3\r\nabc\r\n".
std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

TEST(ReplyParsing, ReturnsTheResultsElementWithItsOutputs) {
    ElemPtr r = parse(reply("<results status=\"passed\"><version>Zarvo 7.3</version><n>5</n></results>"));
    ASSERT_STREQ(r->name, "results");
    EXPECT_EQ(kx_results_passed(r.get()), 1);
    EXPECT_STREQ(kx_child_text(r.get(), "version"), "Zarvo 7.3");
    EXPECT_EQ(kx_child_int(r.get(), "n", -1), 5);
    // The outcome is the results element alone, with no sibling.
    EXPECT_EQ(r->next, nullptr);
}

TEST(ReplyParsing, PassesTheAppliancesOwnFailureThrough) {
    ElemPtr r = parse(reply("<results status='failed' reason='LUN not found' errno='9017'/>"));
    const Outcome o = outcome_of(r.get());
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, 9017);
    EXPECT_EQ(o.reason, "LUN not found");
}

TEST(ReplyParsing, KeepsEachElementsOwnCharacterDataOnly) {
    ElemPtr r = parse(reply("<results status='passed'>\n  <a>x<b>inner</b>y</a>\n  <empty/><c><![CDATA[<raw&>]]></c>\n</results>"));
    // The results element keeps only the blanks between its children, not their text.
    EXPECT_STREQ(r->text, "\n  \n  \n");
    kx_elem_rec* a = kx_elem_find_child(r.get(), "a");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->text, "xy");
    EXPECT_STREQ(kx_child_text(a, "b"), "inner");
    // An empty element has null text, and kx_child_text gives "" for it.
    EXPECT_EQ(kx_elem_find_child(r.get(), "empty")->text, nullptr);
    EXPECT_STREQ(kx_child_text(r.get(), "empty"), "");
    // CDATA contents are kept as written, with no entity replacement.
    EXPECT_STREQ(kx_child_text(r.get(), "c"), "<raw&>");
}

TEST(ReplyParsing, RepliedElementsTakeNewTextsChildrenAndAttributes) {
    // Texts on either side of what an element's own block holds at first, and
    // of what is still copied into it rather than handed over.
    const std::string longText(5000, 'l'), t39(39, '9'), t40(40, '4'), t1024(1024, 'k');
    // The texts sit just below and at 40 bytes and run past 1024, on either side of the sizes the
    // existing comment speaks of.
    ElemPtr r = parse(reply("<results status='passed'><a>short</a><b>" + longText + "</b><c>x<d>y</d></c><e>" + t39 +
                            "</e><f>" + t40 + "</f><g>" + t1024 + "</g></results>"));
    ASSERT_TRUE(r);
    EXPECT_STREQ(kx_child_text(r.get(), "b"), longText.c_str());
    EXPECT_EQ(kx_child_text(r.get(), "e"), t39);
    EXPECT_EQ(kx_child_text(r.get(), "f"), t40);
    EXPECT_EQ(kx_child_text(r.get(), "g"), t1024);
    for (const char* name : {"a", "b", "c", "e", "f", "g"}) {
        kx_elem_rec* e = kx_elem_find_child(r.get(), name);
        ASSERT_TRUE(e) << name;
        // Texts, attributes and children can be changed or added on elements built from a reply,
        // whatever the size of the text they came with.
        EXPECT_EQ(kx_elem_set_text(e, "replaced"), 1);
        EXPECT_EQ(kx_elem_put_attr(e, "k", "v"), 1);
        EXPECT_TRUE(kx_child_add_text(e, "added", "t"));
        EXPECT_STREQ(e->text, "replaced");
        EXPECT_STREQ(e->name, name);
    }
    EXPECT_STREQ(kx_child_text(kx_elem_find_child(r.get(), "c"), "d"), "y");
    // Children added to the inner elements leave g as the last child of results.
    EXPECT_EQ(r->lastChild, kx_elem_find_child(r.get(), "g"));
}

TEST(ReplyParsing, ReplacesPredefinedEntitiesAndCharacterReferences) {
    ElemPtr r = parse(reply("<results status='passed' reason='a&amp;b&lt;&#233;&quot;'>"
                            "<comment>1 &lt; 2 &amp;&amp; &apos;q&apos; &#x263A;</comment></results>"));
    // Entity and character references are replaced in attribute values as in text, giving the
    // bytes expected here.
    EXPECT_STREQ(stab_get(r->attributes, "reason"), "a&b<\xc3\xa9\"");
    EXPECT_STREQ(kx_child_text(r.get(), "comment"), "1 < 2 && 'q' \xe2\x98\xba");
}

TEST(ReplyParsing, AcceptsTwentyLevelsAndRefusesTwentyOne) {
    ElemPtr ok = parse(nested(20));
    EXPECT_EQ(kx_results_passed(ok.get()), 1);
    // One level past the limit fails the reply with the depth message.
    const Outcome deep = outcome_of(parse(nested(21)).get());
    EXPECT_FALSE(deep.passed);
    EXPECT_EQ(deep.error, KX_ERR_PARSE);
    EXPECT_EQ(deep.reason, "Parsing error in results: XML is too deeply nested!");
}

TEST(ReplyParsing, ReportsTheParsersMessagesForABrokenReply) {
    struct Case {
        const char* reply;
        const char* message;
    };
    const Case cases[] = {
        {"<korvex><results status='passed'><a>1</a>", ""},  // the wording differs between libxml2 releases
        {"<korvex><results status='passed'><unclosed></results></korvex>", "Opening and ending tag mismatch"},
        {"<korvex><results status='passed'/></korvex><second/>", "Extra content at the end of the document"},
        {"<korvex><results status='passed'>&bogus;</results></korvex>", "Entity 'bogus' not defined"},
    };
    for (const Case& c : cases) {
        const Outcome o = outcome_of(parse(c.reply).get());
        EXPECT_FALSE(o.passed) << c.reply;
        EXPECT_EQ(o.error, KX_ERR_PARSE) << c.reply;
        EXPECT_EQ(o.reason.rfind("Parsing error in results: ", 0), 0u) << o.reason;
        // The reason must carry more than the prefix and one character.
        EXPECT_GT(o.reason.size(), std::strlen("Parsing error in results: ") + 1) << o.reason;
        EXPECT_NE(o.reason.find(c.message), std::string::npos) << c.reply << " -> " << o.reason;
    }
}

TEST(ReplyParsing, RefusesRepliesWithoutTheRootOrResults) {
    struct Case {
        const char* reply;
        const char* reason;
    };
    const Case cases[] = {
        {"", "No korvex element in response"},
        {"<other><results status='passed'/></other>", "No korvex element in response"},
        {"<z:korvex xmlns:z='u'><results status='passed'/></z:korvex>", "No korvex element in response"},
        {"<korvex><result status='passed'/></korvex>", "No results element in response"},
        {"<korvex/>", "No results element in response"},
    };
    for (const Case& c : cases) {
        const Outcome o = outcome_of(parse(c.reply).get());
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.error, KX_ERR_TRANSPORT) << c.reply;
        EXPECT_EQ(o.reason, c.reason) << c.reply;
    }
}

TEST(ReplyParsing, ReturnsTheWholeRootBesideASecondChild) {
    // With a second child beside results, the whole root comes back, and its outcome reads as a
    // failure with reason Unknown.
    ElemPtr r = parse(reply("<results status='passed'/><extra/>"));
    EXPECT_STREQ(r->name, "korvex");
    EXPECT_NE(kx_elem_find_child(r.get(), "results"), nullptr);
    const Outcome o = outcome_of(r.get());
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.reason, "Unknown");
}

// Each thread keeps its parser between replies: what one reply did to it
// (declarations, encoding, a stop at a limit, a grown dictionary) never
// shows in the next one.
TEST(ReplyParsing, AReplyParsesAsIfItWereTheThreadsFirst) {
    // Five thousand distinct element names, to grow the parser's dictionary before the next reply.
    std::string manyNames = "<korvex><results status='passed'>";
    for (int i = 0; i < 5000; ++i) manyNames += "<name-of-some-length-" + std::to_string(i) + "/>";
    manyNames += "</results></korvex>";
    const struct {
        const char* what;
        std::string before;
        std::string reply;
        const char* text;    // the text of the child "v" when the reply passes
        const char* reason;  // the start of the reason when it fails
    } cases[] = {
        {"after a reply cut short", "<korvex><results status='passed'><a>1</a>",
         reply("<results status='passed'><v>x</v></results>"), "x", nullptr},
        {"after an entity was declared", "<!DOCTYPE korvex [<!ENTITY e 'declared'>]>" + reply("<results status='passed'/>"),
         reply("<results status='passed'><v>&e;</v></results>"), nullptr, "Parsing error in results: "},
        {"after another encoding", "<?xml version='1.0' encoding='ISO-8859-1'?>" + reply("<results status='passed'><v>\xe9</v></results>"),
         reply("<results status='passed'><v>\xc3\xa9</v></results>"), "\xc3\xa9", nullptr},
        {"after nesting beyond the limit", nested(21), nested(20), nullptr, nullptr},
        {"after an oversized document type", "<!DOCTYPE korvex [" + std::string(2 * XML_INTERNAL_SUBSET_MAX, ' '),
         reply("<results status='passed'><v>y</v></results>"), "y", nullptr},
        {"after many distinct names", manyNames, reply("<results status='passed'><v>z</v></results>"), "z", nullptr},
    };
    for (const auto& c : cases) {
        // The first reply's outcome is thrown away; only its effect on the thread's parser is
        // tested through the reply after it.
        parse(c.before);
        ElemPtr r = parse(c.reply);
        const Outcome o = outcome_of(r.get());
        if (c.reason) {
            EXPECT_FALSE(o.passed) << c.what;
            EXPECT_EQ(o.reason.rfind(c.reason, 0), 0u) << c.what << ": " << o.reason;
            continue;
        }
        EXPECT_TRUE(o.passed) << c.what << ": " << o.reason;
        if (c.text) {
            const char* text = kx_child_text(r.get(), "v");
            EXPECT_STREQ(text ? text : "(none)", c.text) << c.what;
        }
    }
}

TEST(UntrustedReply, BytesTheDeclaredEncodingCannotConvertFailTheReplyAndStayOffStandardError) {
    ::testing::internal::CaptureStderr();
    // Bytes that EUC-JP cannot convert must fail the reply with the conversion message and write
    // nothing to standard error.
    const Outcome o = outcome_of(
        parse("<?xml version='1.0' encoding='EUC-JP'?>" + reply("<results status='passed'><a>\xff\xff\xff\xff</a></results>"))
            .get());
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, KX_ERR_PARSE);
    EXPECT_NE(o.reason.find("input conversion failed"), std::string::npos) << o.reason;
    EXPECT_EQ(written, "");
}

TEST(UntrustedReply, NeverReadsAnExternalEntity) {
    SecretFile secret;
    // An external entity by file URL in text, one by plain path in an attribute, an external
    // parameter entity, and an external document type. Each must fail with a parse error, and the
    // file's text must show neither in the reason nor in v.
    const std::string replies[] = {
        "<!DOCTYPE korvex [<!ENTITY x SYSTEM '" + secret.url() + "'>]>" +
            reply("<results status='passed'><v>&x;</v></results>"),
        "<!DOCTYPE korvex [<!ENTITY x SYSTEM '" + secret.path() + "'>]>" +
            reply("<results status='passed' reason='&x;'/>"),
        "<!DOCTYPE korvex [<!ENTITY % p SYSTEM '" + secret.url() + "'> %p;]>" +
            reply("<results status='passed'/>"),
        "<!DOCTYPE korvex SYSTEM '" + secret.url() + "'>" + reply("<results status='passed'><v>&x;</v></results>"),
    };
    for (const std::string& text : replies) {
        ElemPtr r = parse(text);
        const Outcome o = outcome_of(r.get());
        std::string everything = o.reason;
        if (const char* v = kx_child_text(r.get(), "v")) everything += v;
        EXPECT_EQ(everything.find("TOPSECRET"), std::string::npos) << text;
        EXPECT_FALSE(o.passed) << text;
        EXPECT_EQ(o.error, KX_ERR_PARSE) << o.reason;
    }
}

TEST(UntrustedReply, ExpandsNoNestedEntities) {
    // Each entity stands for ten of the one before it, so a12 would expand to 10^12 copies of a0.
    std::string doctype = "<!DOCTYPE korvex [<!ENTITY a0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
    for (int i = 1; i <= 12; ++i) {
        const std::string prev = "&a" + std::to_string(i - 1) + ";";
        std::string value;
        for (int k = 0; k < 10; ++k) value += prev;
        doctype += "<!ENTITY a" + std::to_string(i) + " '" + value + "'>";
    }
    doctype += "]>";
    const auto start = std::chrono::steady_clock::now();
    const Outcome text = outcome_of(parse(doctype + reply("<results status='passed'><v>&a12;</v></results>")).get());
    const Outcome attribute = outcome_of(parse(doctype + reply("<results status='passed' reason='&a12;'/>")).get());
    // Both parses must end quickly, showing the expansion was never carried out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (const Outcome& o : {text, attribute}) {
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.error, KX_ERR_PARSE);
        // The short reason shows no expanded text was copied into it.
        EXPECT_LT(o.reason.size(), 20000u);
    }
}

TEST(UntrustedReply, AReplyThatNeverEndsIsCutAtItsBudget) {
    testsupport::ensure_started();
    const std::string head = "<korvex><results status='passed'><pad>";
    const std::string text(65536, 'x');
    struct Case {
        const char* framing;
        std::string head, piece;
        long length;  // -1: read to the close; 0: chunked
        size_t budget;
    };
    const Case cases[] = {
        {"to the close", head, text, -1, XML_REPLY_BUDGET},
        {"a length beyond the budget", head, text, LONG_MAX, size_t{1} << 20},
        {"chunked", chunk(head), chunk(text), 0, size_t{1} << 20},
    };
    for (const Case& c : cases) {
        EndlessPeer peer(c.head, c.piece);
        xml_context_rec* context = xml_create();
        context->budget = c.budget;
        // A length of 0 selects the chunked reader; the others pass the length, or -1 to read to
        // the close.
        if (c.length == 0) xml_parse_stream_chunked(peer.connection(), context);
        else xml_parse_stream(peer.connection(), context, c.length);
        const Outcome o = outcome_of(ElemPtr(kx_reply_outcome(context)).get());
        xml_destroy(context);
        EXPECT_FALSE(o.passed) << c.framing;
        EXPECT_EQ(o.error, KX_ERR_PARSE) << c.framing;
        EXPECT_EQ(o.reason, "Parsing error in results: XML reply is too large!") << c.framing;
        // Reading stopped at the budget; only what the socket buffers held went further.
        EXPECT_LT(peer.sent(), c.budget + (size_t{8} << 20)) << c.framing;
    }
}

TEST(UntrustedReply, ElementsAndAttributesCostMoreThanTheirBytes) {
    testsupport::ensure_started();
    std::string attributed;
    // Two thousand elements, each with one empty attribute, at 9 bytes each: 18,000 bytes in all.
    for (int i = 0; i < 2000; ++i) attributed += "<a b=''/>";
    const struct {
        std::string reply;
        bool fits;
    } cases[] = {
        {reply("<results status='passed'><pad>" + std::string(attributed.size(), 'x') + "</pad></results>"), true},
        {reply("<results status='passed'>" + attributed + "</results>"), false},
    };
    for (const auto& c : cases) {
        xml_context_rec* context = xml_create();
        context->budget = size_t{256} << 10;
        EXPECT_EQ(xml_parse_string(c.reply.c_str(), context), 1);
        const Outcome o = outcome_of(ElemPtr(kx_reply_outcome(context)).get());
        xml_destroy(context);
        EXPECT_EQ(o.passed, c.fits) << o.reason;
        if (!c.fits) {
            EXPECT_EQ(o.reason, "Parsing error in results: XML reply is too large!");
        }
    }
}

// Parses what an endless peer sends after `head`, `piece` repeated; the
// outcome and how much the peer managed to send.
std::pair<Outcome, size_t> parse_endless(const std::string& head, const std::string& piece) {
    testsupport::ensure_started();
    EndlessPeer peer(head, piece);
    xml_context_rec* context = xml_create();
    xml_parse_stream(peer.connection(), context, -1);
    const Outcome o = outcome_of(ElemPtr(kx_reply_outcome(context)).get());
    xml_destroy(context);
    return {o, peer.sent()};
}

// Whole units until at least `bytes`, so the result may run up to one unit past it.
std::string repeated(const std::string& unit, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
}

TEST(UntrustedReply, NestingBeyondTheLimitStopsTheParseAndTheRead) {
    // About 21,846 opening tags per piece, so the depth limit is passed within the first piece.
    const auto [o, sent] = parse_endless("<korvex><results status='passed'>", repeated("<a>", 65536));
    EXPECT_EQ(o.error, KX_ERR_PARSE);
    EXPECT_EQ(o.reason, "Parsing error in results: XML is too deeply nested!");
    // Far less than an endless peer could push shows the read stopped at the limit, not at the
    // budget.
    EXPECT_LT(sent, size_t{8} << 20) << "reading went on after the limit";
}

TEST(UntrustedReply, AnInternalSubsetOfMoreThanAFewKilobytesFailsAtOnce) {
    const std::string results = reply("<results status='passed'/>");
    // At least XML_INTERNAL_SUBSET_MAX bytes of declarations, past the limit once the document
    // type head is added.
    const std::string declarations = repeated("<!ENTITY e 'value'>", XML_INTERNAL_SUBSET_MAX);
    const std::string tooLarge = "Parsing error in results: XML document type is too large!";
    const struct {
        const char* what;
        std::string text;
        bool passes;
    } cases[] = {
        {"a small subset", "<!DOCTYPE korvex [<!ENTITY e 'value'>]>" + results, true},
        {"a large subset", "<!DOCTYPE korvex [" + declarations + "]>" + results, false},
        {"ten megabytes in one open literal", "<!DOCTYPE korvex [<!ENTITY e '" + std::string(10 << 20, 'x'), false},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = outcome_of(parse(c.text).get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
        EXPECT_EQ(o.passed, c.passes) << c.what << ": " << o.reason;
        if (!c.passes) {
            EXPECT_EQ(o.reason, tooLarge) << c.what;
        }
    }
    // The same open literal from a peer that never stops, which must stop the read as well.
    const auto [o, sent] = parse_endless("<!DOCTYPE korvex [<!ENTITY e '", std::string(65536, 'x'));
    EXPECT_EQ(o.reason, tooLarge);
    EXPECT_LT(sent, size_t{8} << 20) << "reading went on after the subset failed";
}

// An element with `count` attributes, a0='v' a1='v' ...
std::string attributed(size_t count) {
    // attributed(2) is "<e a0='v' a1='v'/>".
    std::string element = "<e";
    for (size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "='v'";
    return element + "/>";
}

// The processor time this thread spends parsing `text`.
double parse_seconds(const std::string& text) {
    // Thread processor time, so waiting and other threads do not count toward a parse.
    const auto now = [] {
        timespec at{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    };
    const double start = now();
    parse(text);
    return now() - start;
}

// Replies of 12,500 to 100,000 attributes, in one element or in elements of
// as many as the bound lets through: each parse's time follows its size.
TEST(UntrustedReply, AnElementsAttributesCostTimeInProportionToTheirNumber) {
    const size_t counts[] = {12'500, 25'000, 50'000, 100'000};
    const struct {
        const char* what;
        std::function<std::string(size_t)> elements;
    } shapes[] = {
        {"in one element", [](size_t count) { return attributed(count); }},
        {"in elements at the bound",
         [](size_t count) {
             std::string elements;
             // Splits count into elements of at most the bound each, the last one taking what is
             // left.
             for (size_t left = count; left > 0; left -= std::min<size_t>(left, XML_ELEMENT_ATTRIBUTES_MAX))
                 elements += attributed(std::min<size_t>(left, XML_ELEMENT_ATTRIBUTES_MAX));
             return elements;
         }},
    };
    for (const auto& shape : shapes) {
        double seconds[std::size(counts)];
        for (size_t i = 0; i < std::size(counts); ++i) {
            seconds[i] = parse_seconds(reply("<results status='passed'>" + shape.elements(counts[i]) + "</results>"));
            std::printf("%zu attributes %s: %.4f s\n", counts[i], shape.what, seconds[i]);
        }
        // Eight times the attributes: linear is 8 times the time, quadratic 64.
        EXPECT_LT(seconds[3], 16 * seconds[0] + 0.05) << shape.what;
    }
}

TEST(UntrustedReply, AnElementOfMoreAttributesThanTheBoundFailsTheReply) {
    const std::string tooMany = "Parsing error in results: XML element has too many attributes!";
    // many holds as many '=' signs as over has attributes, so each case would fail if those signs
    // were counted.
    const std::string many(XML_ELEMENT_ATTRIBUTES_MAX + 1, '='), over = attributed(XML_ELEMENT_ATTRIBUTES_MAX + 1);
    // Where a '=' is no attribute: each of these passes with the element at
    // the bound after it, and fails with the one past it.
    const struct {
        const char* what;
        std::string before;
    } cases[] = {
        {"nothing", ""},
        {"text", "<t>" + many + "</t>"},
        {"a value", "<t v='" + many + "&gt;>\"' w=\"'>\"/>"},
        {"a comment", "<!-- <t " + many + " ' - > -->"},
        {"a CDATA section", "<![CDATA[<t " + many + " ' ]] ]>]]>"},
        {"a processing instruction", "<?p <t " + many + " ' ? >?>"},
    };
    for (const auto& c : cases) {
        const Outcome fits = outcome_of(
            parse(reply("<results status='passed'>" + c.before + attributed(XML_ELEMENT_ATTRIBUTES_MAX) + "</results>"))
                .get());
        EXPECT_TRUE(fits.passed) << c.what << ": " << fits.reason;
        const Outcome o = outcome_of(parse(reply("<results status='passed'>" + c.before + over + "</results>")).get());
        EXPECT_EQ(o.error, KX_ERR_PARSE) << c.what;
        EXPECT_EQ(o.reason, tooMany) << c.what;
    }
    // A comment with an apostrophe, an entity value full of '=', and an instruction with a quote,
    // all in the internal subset. The count after the subset must still find the element past the
    // bound.
    const std::string subset = "<!DOCTYPE korvex [<!-- don't --><!ENTITY e '<t " + many + "'><?p ' ?>]>";
    EXPECT_EQ(outcome_of(parse(subset + reply("<results status='passed'>" + over + "</results>")).get()).reason, tooMany)
        << "after an internal subset";
    ElemPtr kept = parse(reply("<results status='passed'>" + attributed(XML_ELEMENT_ATTRIBUTES_MAX) + "</results>"));
    // Every attribute at the bound is kept; this check on a63 holds only with a bound of at least
    // 64.
    EXPECT_STREQ(stab_get(kx_elem_find_child(kept.get(), "e")->attributes, "a63"), "v");
}

// The attributes are counted in the bytes as they come: a reply read in an
// encoding where those bytes are not the characters parsed is not read.
TEST(UntrustedReply, AReplyInAnEncodingTheCountCannotFollowIsNotRead) {
    const std::string notRead = "Parsing error in results: XML reply is in an encoding the client does not read!";
    const struct {
        const char* what;
        std::string text;
        std::string reason;  // empty: it passes
    } cases[] = {
        {"UTF-7, its '=' encoded", "<?xml version='1.0' encoding='UTF-7'?>" +
                                       reply("<results status='passed'><e a+AD0AJw-v+ACc- b+AD0AJw-v+ACc-/></results>"),
         notRead},
        {"UTF-8", "<?xml version='1.0' encoding='UTF-8'?>" + reply("<results status='passed'/>"), ""},
        {"a byte order mark", "\xEF\xBB\xBF" + reply("<results status='passed'/>"), ""},
        {"Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?>" + reply("<results status='passed'/>"), ""},
        {"a declaration past the first piece",
         "<?xml version='1.0' encoding='UTF-8'" + std::string(XML_FEED_PIECE, ' ') + "?>" +
             reply("<results status='passed'/>"),
         "Parsing error in results: XML declaration is too long!"},
    };
    for (const auto& c : cases) {
        const Outcome o = outcome_of(parse(c.text).get());
        EXPECT_EQ(o.passed, c.reason.empty()) << c.what << ": " << o.reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(o.reason, c.reason) << c.what;
        }
    }
    // Read from the connection: UTF-16, found from its first bytes.
    std::string utf16;
    // Each ASCII byte followed by a zero byte: UTF-16 in little-endian order, after the FF FE byte
    // order mark.
    for (const char ch : reply("<results status='passed'/>")) utf16 += std::string{ch, '\0'};
    EndlessPeer peer("\xFF\xFE" + utf16, std::string(1, ' '));
    xml_context_rec* context = xml_create();
    // The length covers the mark and the document, so none of the peer's endless spaces is read.
    xml_parse_stream(peer.connection(), context, static_cast<long>(utf16.size() + 2));
    const Outcome o = outcome_of(ElemPtr(kx_reply_outcome(context)).get());
    xml_destroy(context);
    EXPECT_EQ(o.reason, notRead);
}

// The thread's kept parser reads the next reply's first bytes as it is made
// ready for it; what it says of them belongs to that reply.
TEST(UntrustedReply, AnEncodingTheParserCannotTakeFailsTheReplyAfterAnother) {
    // A reply parsed first, so the thread's parser is the kept one when the odd bytes come.
    parse(reply("<results status='passed'/>"));
    // Four bytes of an order of UCS-4 that libxml2 cannot convert.
    const std::string odd("\0\0<\0\0\0k\0", 8);
    EndlessPeer peer(odd, std::string(1, ' '));
    xml_context_rec* context = xml_create();
    xml_parse_stream(peer.connection(), context, static_cast<long>(odd.size()));
    const Outcome o = outcome_of(ElemPtr(kx_reply_outcome(context)).get());
    xml_destroy(context);
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.reason.rfind("Parsing error in results: ", 0), 0u) << o.reason;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Returns the number on the line that starts with `field` in /proc/self/status, in kB, or 0 when
// there is no such line.
size_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field) + 1));
    return 0;
}

// The resident memory that the parse of `text` adds at its peak, the parsed
// tree still held, measured in a child process of its own.
size_t peak_bytes_added_by_parse(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return SIZE_MAX;
    const pid_t child = ::fork();
    // The child measures and exits with _exit, which runs no exit handlers of the test program.
    // The parent reads the count from the pipe, and SIZE_MAX on any failure makes the check fail.
    if (child == 0) {
        ::malloc_trim(0);  // free heap pages left by earlier tests would hide what the parse takes
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const size_t before = status_kib("VmRSS:");
        xml_context_rec* context = xml_create();
        xml_parse_string(text.c_str(), context);
        kx_elem_rec* kept = kx_reply_outcome(context);
        xml_destroy(context);
        // The peak since the reset, less the resident size before the parse, converted from kB to
        // bytes.
        const size_t added = (status_kib("VmHWM:") - before) * 1024;
        kx_elem_destroy(kept);
        (void)!::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    size_t added = SIZE_MAX;
    if (::read(fds[0], &added, sizeof added) != sizeof added) added = SIZE_MAX;
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return added;
}

TEST(UntrustedReply, ALongTextIsHeldOnce) {
    testsupport::ensure_started();
    const size_t length = size_t{32} << 20;
    // For the 32 MiB text, the peak added must stay below 56 MiB, with the tree still held.
    const std::string text = reply("<results status='passed'>\n  <big>" + std::string(length, 't') + "</big>\n</results>");
    // Held twice (collected, then copied into the element) it takes at least
    // twice its length; growing it by doubling leaves a freed half behind.
    EXPECT_LT(peak_bytes_added_by_parse(text), length + 3 * length / 4);
}
#endif

// Each framing is fed whole and then one byte at a time. The body must come out the same, and the
// decoder must end in the same state.
TEST(ChunkDecoder, JoinsTheChunksOfABody) {
    struct Case {
        std::string framed;
        std::string body;
        chunk_decoder::State end;
    };
    const Case cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", chunk_decoder::State::Done},
        {"A;name=value\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", chunk_decoder::State::Done},
        {"3\nabc\n0\n\n", "abc", chunk_decoder::State::Done},
        {"3\r\nabc\r\n", "abc", chunk_decoder::State::SizeLine},
        {"zz\r\nabc\r\n0\r\n\r\n", "", chunk_decoder::State::Bad},
        {"\r\n", "", chunk_decoder::State::Bad},
        {"3\r\nabcX\r\n", "abc", chunk_decoder::State::Bad},
        {"1000000000000000\r\n", "", chunk_decoder::State::Bad},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.framed.size(), size_t{1}}) {
            chunk_decoder decoder;
            std::string body;
            // Feeding stops once the decoder is finished, so nothing after the end or after Bad
            // reaches it.
            for (size_t at = 0; at < c.framed.size() && !decoder.finished(); at += piece) {
                std::string part = c.framed.substr(at, piece);
                // decode leaves the body bytes at the start of the buffer it was given and returns
                // their count.
                body.append(part.data(), decoder.decode(part.data(), part.size()));
            }
            EXPECT_EQ(body, c.body) << c.framed;
            EXPECT_EQ(decoder.state(), c.end) << c.framed;
        }
    }
}
