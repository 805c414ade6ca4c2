/*
 * Drives an upload of a local file as a multipart POST, partly through the app's command
 * dispatcher and partly by calling upload_material directly with a chosen emit function and
 * limits. A loopback server plays the service: it is given a canned raw reply or a way to
 * misbehave, and afterwards hands back the requests it received. The fixture writes a patterned
 * 300000-byte file before each test, so body, progress figures and log lines can be compared
 * exactly. Refusals are proved by the absence of requests, progress events or log records, and
 * network failures by the stage that the error text begins with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "../core/inherited.h"
#include "../core/test_app.h"
#include "../core/wait.h"
#include "live_upload/upload.h"
#include "loopback_server.h"
#include "support/log.h"

namespace kelo::live_upload {
namespace {

using testing::LoopbackServer;

// Has no dedup field on purpose: the answer checked in the first test shows that a missing one is
// filled in as false.
const std::string kGoodReply = R"({"material_id":"m-7","sha256":"c0ffee","bytes":300000,"mime":"application/pdf","pages":3})";

// The members depend on each other in declaration order: dir is taken from scratch and file from
// dir, so reordering them would read a member before it is built.
struct Upload : ::testing::Test {
    testing::TestApp app;
    testing::TempDir scratch;
    std::string dir = scratch.path();
    std::string file = dir + "/notes.pdf";
    std::string content;

    void SetUp() override { write(300000); }
    // Replaces the upload file and keeps the same bytes in content for comparison. As 13 is odd,
    // the pattern runs through all 256 byte values before it repeats, so NUL, CR and LF occur in
    // the body and a text-mode or C-string copy would show. The temporary stream closes at the end
    // of its statement, so the file is complete on return.
    void write(std::size_t size) {
        content.assign(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + 1);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    // An empty path stands for the fixture's own file, so an empty path itself cannot be passed to
    // the command this way. The name carries double quotes so that the escaping in the multipart
    // header is exercised by every upload that uses it.
    Value args(const std::string& url, const std::string& path = {}) {
        return Value{{"path", path.empty() ? file : path}, {"url", url}, {"grant", "secret-grant"},
                     {"name", "Notes \"1\".pdf"}, {"sessionId", "sess-9"}};
    }
    std::shared_ptr<host::CallOutcome> upload(const std::string& url, const std::string& path = {}) {
        return app.call("live_upload_material", args(url, path));
    }
    // Lets the backend finish its pending work before reading, since events still queued would
    // otherwise be missed. Nothing clears the events here, so the result covers the whole test so
    // far; a check for no progress must come before any upload that succeeds.
    std::vector<host::EmittedEvent> progress() {
        app.backend->run_until_idle();
        std::vector<host::EmittedEvent> out;
        for (auto& e : app.backend->events())
            if (e.event == "live-upload-progress") out.push_back(e);
        return out;
    }
};

TEST_F(Upload, SendsOneMultipartPostAndAnswersTheServiceRecord) {
    log::ScopedCapture capture;
    LoopbackServer server(LoopbackServer::reply(200, kGoodReply, "Content-Type: application/json\r\n"));
    auto out = upload(server.url("/v1/materials?token=query-secret"));
    ASSERT_TRUE(out->ok) << out->value;
    EXPECT_EQ(out->value.dump(),
              R"({"material_id":"m-7","sha256":"c0ffee","bytes":300000,"mime":"application/pdf","pages":3,"dedup":false})");

    // A copy of what the server saw; exactly one request means that the upload was neither split
    // nor repeated.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /v1/materials?token=query-secret HTTP/1.1");
    EXPECT_EQ(req.header("Authorization"), "Bearer secret-grant");
    // The length is announced up front, for the whole multipart body and not just for the file, so
    // the sender must know the file size before it sends.
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    const std::string type = req.header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // Each delimiter line in the body is the boundary from the header with two dashes in front,
    // and the last one has two more behind it.
    const std::string boundary = "--" + type.substr(type.find('=') + 1);
    // The two parts treat the same name differently: the name field carries its quotes as they
    // are, while the filename parameter has each one as %22, because a bare quote would end the
    // quoted parameter.
    const std::string expected = boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nNotes \"1\".pdf\r\n" +
                                 boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Notes %221%22.pdf\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n" + boundary + "--\r\n";
    // Compared inside EXPECT_TRUE so that a failure prints the first 400 bytes, not two binary
    // bodies of 300000 bytes.
    EXPECT_TRUE(req.body == expected) << req.body.substr(0, 400);

    // The first event comes after 256 KiB (262144 bytes) and the second after the remaining 37856,
    // when sent reaches the total of 300000.
    const auto events = progress();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(),
              Value({{"session_id", "sess-9"}, {"path", file}, {"sent", 262144}, {"total", 300000}}).dump());
    EXPECT_EQ(events[1].payload["sent"], 300000);

    EXPECT_TRUE(capture.contains(log::Level::Info, "[live-upload] start name=Notes \"1\".pdf bytes=300000 session=sess-9"));
    EXPECT_TRUE(capture.contains(log::Level::Info,
                                 "[live-upload] done material=m-7 bytes=300000 mime=application/pdf dedup=false"));
    // Neither the grant nor the token in the URL's query may reach the log, at whatever level,
    // although both were part of the request itself.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("secret-grant"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("query-secret"), std::string::npos) << r.message;
    }
}

TEST_F(Upload, FailureStatuses) {
    // 6 + 994 = 1000 characters, well over the 200 that an error text takes from a plain body. The
    // reply wraps it in line breaks, which must be trimmed before the cut or they would use up
    // part of the 200.
    const std::string page = "<html>" + std::string(994, 'x');
    struct Case {
        std::string reply;
        std::string error;
        std::string warned;  // the detail in the Warn line, "" for none
    };
    // A failure body that is a JSON object with a text message and code gives "message (code)",
    // and an empty code drops the brackets. With a code of the wrong type the body is shown raw. A
    // blank body becomes "empty response". A 2xx status whose body is not a valid record, 204
    // included, is told as "bad response" without a status number.
    const Case cases[] = {
        {LoopbackServer::reply(403, R"({"code":"quota","message":"Too many materials"})"),
         "403: Too many materials (quota)", "Too many materials (quota)"},
        {LoopbackServer::reply(403, R"({"code":"","message":"No"})"), "403: No", "No"},
        {LoopbackServer::reply(403, R"({"code":7,"message":"No"})"), R"(403: {"code":7,"message":"No"})",
         R"({"code":7,"message":"No"})"},
        {LoopbackServer::reply(500, "\n" + page + "\n"), "500: " + page.substr(0, 200), page.substr(0, 200)},
        {LoopbackServer::reply(502, " \r\n "), "502: empty response", "empty response"},
        // Redirects are not followed: a 3xx is a failure status.
        {LoopbackServer::reply(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\n"), "302: moved", "moved"},
        {LoopbackServer::reply(204, ""), "bad response: ", ""},
        {LoopbackServer::reply(200, "not json"), "bad response: ", ""},
        {LoopbackServer::reply(200, R"({"sha256":"a","bytes":1,"mime":"m"})"), "bad response: missing field `material_id`", ""},
        {LoopbackServer::reply(201, R"({"material_id":"a","sha256":"b","bytes":-4,"mime":"m"})"),
         "bad response: invalid type: integer `-4`, expected u64 for field `bytes`", ""},
    };
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        LoopbackServer server(c.reply);
        auto out = upload(server.url());
        ASSERT_FALSE(out->ok) << c.reply;
        // Compares the beginning alone, because the table leaves out the parser's own words after
        // "bad response: ".
        EXPECT_EQ(out->value.get<std::string>().substr(0, c.error.size()), c.error);
        // One request per case: a failure is not retried, and for the 302 it shows that the
        // Location was not fetched from this server either.
        EXPECT_EQ(server.requests().size(), 1u);
        if (!c.warned.empty()) {
            // The reply is raw HTTP text: "HTTP/1.1 " takes nine characters, so the three digits
            // of the status begin at index 9.
            const int status = std::stoi(c.reply.substr(9, 3));
            EXPECT_TRUE(capture.contains(log::Level::Warn, "[live-upload] failed status=" + std::to_string(status) +
                                                               " name=Notes \"1\".pdf message=" + c.warned))
                << c.reply;
        }
    }
    // A 201 with a good record is a success like a 200.
    LoopbackServer created(LoopbackServer::reply(201, R"({"material_id":"a","sha256":"b","bytes":1,"mime":"m","dedup":true})"));
    auto out = upload(created.url());
    ASSERT_TRUE(out->ok) << out->value;
    // The service's own dedup value is kept, and the missing pages field is left out of the
    // answer, not filled in.
    EXPECT_EQ(out->value.dump(), R"({"material_id":"a","sha256":"b","bytes":1,"mime":"m","dedup":true})");
}

TEST_F(Upload, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::string path;
        std::string url;
        std::string error;
    };
    // One server is shared by the whole table, so a single check after the loop covers every case.
    LoopbackServer server(LoopbackServer::reply(200, kGoodReply));
    // Empties the fixture's file, which the first case then names by its path.
    write(0);
    const std::string empty = file;
    // The numbers in the expected texts are the Linux errno values, 2 for a missing file and 21
    // for a directory. The path with a NUL is built with an explicit length of 3, since a string
    // made from the bare literal would stop after "a".
    const Case cases[] = {
        {empty, server.url(), "file is empty"},
        {dir + "/missing.pdf", server.url(), "open failed: No such file or directory (os error 2)"},
        {dir, server.url(), "open failed: Is a directory (os error 21)"},
        {std::string("a\0b", 3), server.url(), "open failed: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        auto out = upload(c.url, c.path);
        ASSERT_FALSE(out->ok);
        EXPECT_EQ(out->value, c.error);
        // Not even the start line is logged, so these checks come before it.
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(Upload, TheGrantTravelsOnlyOverHttpsOrToALoopbackServer) {
    // The refusal names just the scheme and host: for the first case the port, the path and the
    // query are gone from the message, so a grant placed in the URL does not leak through the
    // error.
    const std::string why = "request failed: the grant is sent only over HTTPS, or over plain HTTP to a loopback address; ";
    struct Case {
        std::string url;
        std::string error;
    };
    // The hosts include one that merely begins like a loopback address but is a DNS name, and the
    // IPv4-mapped IPv6 form of loopback, which is refused as well. The other schemes are refused
    // whatever their host is.
    const Case cases[] = {
        {"http://192.0.2.1:9/upload?grant=x", why + "refusing http://192.0.2.1"},
        {"http://kelo-upload.test/upload", why + "refusing http://kelo-upload.test"},
        {"http://127.0.0.1.example/upload", why + "refusing http://127.0.0.1.example"},
        {"http://[::ffff:127.0.0.1]/", why + "refusing http://[::ffff:127.0.0.1]"},
        {"ftp://127.0.0.1/upload", why + "refusing the scheme ftp"},
        {"file:///etc/passwd", why + "refusing the scheme file"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto out = upload(c.url);
        ASSERT_FALSE(out->ok);
        EXPECT_EQ(out->value, c.error);
        // The refusal has to come from looking at the URL. A connection attempt to a host that
        // does not answer could take far longer than two seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_TRUE(progress().empty());
    // These go to the check directly, as nothing listens at the addresses. HTTPS may go to any
    // host; plain HTTP is accepted for localhost, for other addresses in the 127 block and for the
    // bracketed IPv6 loopback, with or without a port.
    EXPECT_TRUE(check_grant_url("https://upload.example/v1").ok());
    EXPECT_TRUE(check_grant_url("http://localhost:8080/").ok());
    EXPECT_TRUE(check_grant_url("http://127.9.9.9/").ok());
    EXPECT_TRUE(check_grant_url("http://[::1]:80/").ok());
    EXPECT_EQ(check_grant_url("not a url").error().rfind("URL rejected: ", 0), 0u);

    // A grant that would end its header line is refused.
    LoopbackServer server(LoopbackServer::reply(200, kGoodReply));
    Value a = args(server.url());
    // Sent as it is, the CR LF would end the Authorization line and turn the rest into a header of
    // its own.
    a["grant"] = "g\r\nX-Injected: 1";
    auto out = app.call("live_upload_material", a);
    EXPECT_EQ(out->value, "request failed: the grant is not a valid header value");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, NetworkFailuresAndTimeOuts) {
    auto emit = [](const Value&) { return Status{}; };
    // Short limits, so that the two servers that stop answering fail the call soon and the test
    // does not sit through the defaults.
    const UploadLimits quick{1000, 1000};
    // The URL stays empty here and is set in each part below. The requests differ in nothing else.
    UploadRequest req{file, "", "g", "n", "s"};
    {
        LoopbackServer stalled(LoopbackServer::reply(200, kGoodReply), LoopbackServer::Mode::StallAfterStatus);
        req.url = stalled.url();
        auto r = upload_material(emit, req, quick);
        ASSERT_FALSE(r.ok());
        // The status line had arrived, so the failure belongs to reading the response. Without a
        // status, as in the next part, it is the request that failed.
        EXPECT_EQ(r.error().rfind("read response failed: ", 0), 0u) << r.error();
    }
    {
        LoopbackServer silent(LoopbackServer::reply(200, kGoodReply), LoopbackServer::Mode::NeverAnswer);
        req.url = silent.url();
        auto r = upload_material(emit, req, quick);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("request failed: ", 0), 0u) << r.error();
        // The request did arrive whole, so what ran out was the wait for an answer and not the
        // connection.
        EXPECT_EQ(silent.requests().size(), 1u);
    }
    // The port number has to outlive the server: once the inner scope ends nobody listens there,
    // and a connection to it is refused.
    int closed_port = 0;
    {
        LoopbackServer gone(LoopbackServer::reply(200, kGoodReply));
        closed_port = gone.port();
    }
    req.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    auto r = upload_material(emit, req, quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("request failed: ", 0), 0u) << r.error();
}

// A reply is read up to its bound: one that never ends fails the upload as
// soon as it passes it, one of exactly the bound is read whole.
TEST_F(Upload, TheReplyIsReadUpToItsBound) {
    auto emit = [](const Value&) { return Status{}; };
    UploadRequest req{file, "", "g", "n", "s"};
    {
        // The header names no Content-Length, so the size cannot be refused in advance and the
        // bound of 1 MiB must be kept by counting while reading.
        LoopbackServer endless("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n", LoopbackServer::Mode::EndlessBody);
        req.url = endless.url();
        auto r = upload_material(emit, req);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "read response failed: the response is longer than 1048576 bytes");
    }
    {
        // At the bound: read, and then refused as the record it is not.
        LoopbackServer full(LoopbackServer::reply(200, std::string(1048576, ' ')));
        req.url = full.url();
        auto r = upload_material(emit, req);
        ASSERT_FALSE(r.ok());
        // The prefix tells the two outcomes apart: "bad response" means that all 1048576 spaces
        // were read and then failed to parse, where one byte more would have given "read response
        // failed".
        EXPECT_EQ(r.error().rfind("bad response: ", 0), 0u) << r.error();
    }
}

TEST_F(Upload, AFileThatGrowsWhileItIsSentFailsClearly) {
    LoopbackServer server(LoopbackServer::reply(200, kGoodReply));
    UploadRequest req{file, server.url(), "g", "n", "s"};
    // Emit may be called again for later progress; the flag keeps the file at 10 extra bytes,
    // added once.
    bool grown = false;
    auto emit = [&](const Value&) {
        // The first event comes at 256 KiB: make the file longer from there on.
        if (!grown) std::ofstream(file, std::ios::binary | std::ios::app) << std::string(10, 'z');
        grown = true;
        return Status{};
    };
    auto r = upload_material(emit, req);
    ASSERT_FALSE(r.ok());
    // The length of 300000 was already promised in the header when the file grew, with 37856 bytes
    // still to go. Sending the extra bytes would break the request, so the upload fails and names
    // the announced size.
    EXPECT_EQ(r.error(), "request failed: the file grew while it was sent: more than the 300000 bytes announced");
}

// A failure reply in a legacy encoding gives its text whatever label of the
// encoding its Content-Type names.
TEST_F(Upload, AFailureReplyIsReadInTheCharsetItsLabelNames) {
    struct Case {
        std::string charset;
        std::string body;
        std::string detail;
    };
    // The labels are aliases and not the usual names of the encodings, so they have to be looked
    // up. The latin2 literal is split before "d" because a hex escape takes in every hex digit
    // that follows it.
    const Case cases[] = {
        {"cp1251", "\xCE\xF8\xE8\xE1\xEA\xE0", "Ошибка"},
        {"latin2", "B\xB3\xB1" "d", "Błąd"},
        {"windows-31j", "\x83\x47\x83\x89\x81\x5B", "エラー"},
        {"ks_c_5601-1987", "\xBF\xC0\xB7\xF9", "오류"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        LoopbackServer server(LoopbackServer::reply(500, c.body, "Content-Type: text/plain; charset=" + c.charset + "\r\n"));
        auto out = upload(server.url());
        ASSERT_FALSE(out->ok) << c.charset;
        EXPECT_EQ(out->value, "500: " + c.detail) << c.charset;
        EXPECT_TRUE(capture.contains(log::Level::Warn,
                                     "[live-upload] failed status=500 name=Notes \"1\".pdf message=" + c.detail))
            << c.charset;
    }
}

// The HTTP client takes the file name and the URL as C strings: one with a
// NUL would be sent cut short ("evil\0.exe" as filename="evil" while the
// "name" part holds it all). It is refused before the file is opened,
// nothing logged and nothing sent; so is a grant with a NUL, with its header.
TEST_F(Upload, TextsThatANulWouldCutAreRefusedBeforeAnythingIsSent) {
    LoopbackServer server(LoopbackServer::reply(200, kGoodReply));
    const std::string url = server.url();
    struct Case {
        const char* key;
        std::string value;
        std::string error;
        bool before_open;  // refused before the file is opened and the start logged
    };
    // The strings carry explicit lengths because a literal with a NUL would otherwise be cut right
    // there. Positions count bytes from 0: four letters come before the NUL in the first name, so
    // it is at 4, and the one appended to the URL is at url.size().
    const Case cases[] = {
        {"name", std::string("evil\0.exe", 9), "request failed: nul byte found in the name at position: 4", true},
        {"name", std::string("\0", 1), "request failed: nul byte found in the name at position: 0", true},
        {"url", url + std::string("\0/elsewhere", 11),
         "request failed: nul byte found in the URL at position: " + std::to_string(url.size()), true},
        {"grant", std::string("secret\0grant", 12), "request failed: the grant is not a valid header value", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        log::ScopedCapture capture;
        Value a = args(url);
        // Replaces one argument and leaves the others good, so the refusal can come from that one
        // alone.
        a[c.key] = c.value;
        auto out = app.call("live_upload_material", a);
        ASSERT_FALSE(out->ok);
        EXPECT_EQ(out->value, c.error);
        // The grant is checked later, with its header, when the start line may already be logged,
        // so the empty log is not asked of that case.
        if (c.before_open) {
            EXPECT_TRUE(capture.records().empty());
        }
    }
    // Both checks must stand before the good upload below, which uses the same server and the same
    // app.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(progress().empty());
    // Called directly, the check gives the bare reason; the "request failed: " in front of it is
    // added by the upload.
    EXPECT_EQ(check_grant_url(std::string("https://a.example/\0", 19)).error(),
              "nul byte found in the URL at position: 18");
    // The same name without the NUL goes whole.
    Value a = args(url);
    a["name"] = "evil.exe";
    auto out = app.call("live_upload_material", a);
    ASSERT_TRUE(out->ok) << out->value;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("filename=\"evil.exe\""), std::string::npos);
}

// A process started while the upload waits for its reply, by a spawner that
// closes nothing (as the web engine starts its processes), holds none of the
// upload's descriptors.
TEST_F(Upload, AProcessStartedDuringTheUploadHoldsNoneOfItsDescriptors) {
    // The baseline must be taken before the server and the upload open anything, or their
    // descriptors would be excused as well.
    const auto runners = testing::fds_without_cloexec();  // the test runner's own, if any
    // Held by pointer so that the test can destroy it while the upload is still waiting; the mode
    // without an answer keeps the upload's descriptors open until then.
    auto server = std::make_unique<LoopbackServer>(LoopbackServer::reply(200, kGoodReply),
                                                   LoopbackServer::Mode::NeverAnswer);
    // The URL is copied into the closure before the thread starts, because the server it comes
    // from is destroyed while the thread may still run. The file path is used by reference and is
    // good until the join.
    std::thread uploading([&, url = server->url()] {
        (void)upload_material([](const Value&) { return Status{}; }, {file, url, "grant", "notes.pdf", "sess"});
    });
    // From here to the join the checks are EXPECT and not ASSERT: an early return would destroy a
    // joinable thread, which ends the whole program.
    EXPECT_TRUE(testing::wait_until([&] { return server->requests().size() == 1; }, std::chrono::seconds(30)))
        << "the upload's request never came whole";
    {
        testing::InheritingChild child;
        EXPECT_EQ(child.inherited(runners), std::vector<std::string>{}) << "descriptors the started process holds";
    }
    // Must come before the join, which would otherwise wait until the upload gives up by its own
    // limits.
    server.reset();  // the connection closes, and the upload fails
    uploading.join();
}

}  // namespace
}  // namespace kelo::live_upload
