#include "pkg/http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/heap_meter.hpp"

namespace kuvo::http {
namespace {

TEST(RequestTest, HeadersIgnoreCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("x-MULTI");
  EXPECT_FALSE(h.Has("X-Multi"));
  EXPECT_EQ(h.Get("absent"), "");
}

TEST(RequestTest, QueryAndCookies) {
  Request r;
  r.raw_query = "token=a%2Bb&key=x+y&empty=&token=second&bad=%zz";
  EXPECT_EQ(r.Query("token"), "a+b");
  EXPECT_EQ(r.Query("key"), "x y");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("bad"), "%zz");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.QueryParams().size(), 5u);

  r.headers.Add("Cookie", "a=1; kuvo_session= tok ; q=\"quoted\"");
  EXPECT_EQ(r.Cookie("kuvo_session"), "tok");
  EXPECT_EQ(r.Cookie("q"), "quoted");
  EXPECT_EQ(r.Cookie("kuvo"), "");
}

// A handler looks a parameter up in the query as sent: a query of tens of thousands of tiny
// parameters costs its bytes, never a list of its parameters, however often it is asked.
TEST(RequestTest, QueryLooksUpAParameterWithoutMakingItsParameters) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  Request r;
  for (int i = 0; i < 20000; ++i) r.raw_query += "a&";
  r.raw_query += "%78=last+one";
  std::string got;
  {
    kuvo::testing::HeapMeter meter;
    got = r.Query("x");
    EXPECT_LT(meter.Peak(), 1024) << "bytes taken to find the last of 20,001 parameters";
  }
  EXPECT_EQ(got, "last one");
  EXPECT_EQ(r.Query("missing"), "");
}

TEST(RequestTest, WebSocketUpgradeDetection) {
  struct Case {
    std::string method, connection, upgrade;
    bool want;
  } cases[] = {
      {"GET", "Upgrade", "websocket", true},
      {"GET", "keep-alive, upgrade", "WebSocket", true},
      {"POST", "Upgrade", "websocket", false},
      {"GET", "keep-alive", "websocket", false},
      {"GET", "Upgrade", "h2c", false},
      {"GET", "", "", false},
  };
  for (const auto& tc : cases) {
    Request r;
    r.method = tc.method;
    if (!tc.connection.empty()) r.headers.Add("Connection", tc.connection);
    if (!tc.upgrade.empty()) r.headers.Add("Upgrade", tc.upgrade);
    EXPECT_EQ(r.IsWebSocketUpgrade(), tc.want) << tc.method << " " << tc.connection;
  }
}

// The client's address without its port, grouped as the bounds per caller count it.
TEST(RequestTest, AddressGroupOfTheClient) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"192.0.2.1:51000", "192.0.2.1"},
      {"[2001:db8:1:2::9]:443", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    Request r;
    r.remote_addr = tc.remote;
    EXPECT_EQ(r.AddressGroup(), tc.want) << tc.remote;
  }
}

TEST(RequestTest, CookieString) {
  Cookie c;
  c.name = "kuvo_session";
  c.value = "tok";
  c.path = "/";
  c.expires = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245));
  c.http_only = true;
  c.same_site = "Lax";
  EXPECT_EQ(c.String(),
            "kuvo_session=tok; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly; "
            "SameSite=Lax");
  c.secure = true;
  c.expires.reset();
  c.max_age = -1;
  EXPECT_EQ(c.String(), "kuvo_session=tok; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(RequestTest, MultipartForm) {
  Request r;
  r.headers.Add("Content-Type", "Multipart/Form-Data; boundary=\"XyZ\"");
  r.body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"tags\"\r\n\r\n"
      "a, b\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"not.txt\"\r\n"
      "Content-Type: text/markdown\r\n\r\n"
      "line1\r\n--notboundary\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  auto form = ParseMultipartForm(r);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("tags"), "a, b");
  const FormFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "not.txt");
  EXPECT_EQ(f->content_type, "text/markdown");
  EXPECT_EQ(f->content, "line1\r\n--notboundary\r\nline2");
  // An empty file name counts as a plain field.
  EXPECT_EQ(form->File("empty"), nullptr);
  EXPECT_EQ(form->Value("empty"), "");
  EXPECT_TRUE(form->values.contains("empty"));
}

// Edge cases of well-formed bodies: what each one yields for the field "f".
TEST(RequestTest, MultipartFormEdges) {
  struct Case {
    std::string name, body;
    std::string value;     // the first value of "f"
    std::string filename;  // the first file of "f", "" when none
  } cases[] = {
      {"no preamble, padding after the delimiter",
       "--b \t\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n--b--", "v", ""},
      {"content empty right after the headers",
       "--b\r\nContent-Disposition: form-data; name=f\r\n\r\n--b--", "", ""},
      {"the boundary inside a line is content",
       "--b\r\nContent-Disposition: form-data; name=f\r\n\r\nx--b\r\n--bb\r\n--b--",
       "x--b\r\n--bb", ""},
      {"a preamble line holding the boundary",
       "x--b\r\n--b\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n--b--\r\nepilogue",
       "v", ""},
      {"not form-data",
       "--b\r\nContent-Disposition: attachment; name=f\r\n\r\nx\r\n--b\r\n"
       "Content-Disposition: FORM-DATA; name=\"f\"\r\n\r\ny\r\n--b--",
       "y", ""},
      {"escaped quote in a name",
       "--b\r\nContent-Disposition: form-data; name=\"f\\\"\"\r\n\r\nq\r\n--b\r\n"
       "Content-Disposition: form-data; name=f\r\n\r\nv\r\n--b--",
       "v", ""},
      {"a client path keeps only the file's name",
       "--b\r\nContent-Disposition: form-data; name=f; filename=\"../../etc/passwd\"\r\n\r\n"
       "x\r\n--b--",
       "", "passwd"},
      {"a Windows path keeps only the file's name",
       "--b\r\nContent-Disposition: form-data; name=f; filename=\"C:\\Users\\ali\\not.txt\"\r\n"
       "\r\nx\r\n--b--",
       "", "not.txt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r;
    r.headers.Add("Content-Type", "multipart/form-data; boundary=b");
    r.body = tc.body;
    auto form = ParseMultipartForm(r);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(form->Value("f"), tc.value);
    const FormFile* f = form->File("f");
    EXPECT_EQ(f ? f->filename : "", tc.filename);
  }
  Request quoted;
  quoted.headers.Add("Content-Type", "multipart/form-data; boundary=b");
  quoted.body = "--b\r\nContent-Disposition: form-data; name=\"f\\\"\"\r\n\r\nq\r\n--b--";
  EXPECT_EQ(ParseMultipartForm(quoted)->Value("f\""), "q");
}

// Before any part is made the bounds hear how many parts the body can hold (a part without a
// name too, the boundary in mid-line not), and before each part's header lines are made and each
// field or file is kept, all the parse will then have made; an error of either is the parse's,
// and nothing of the form is kept.
TEST(RequestTest, MultipartFormAsksForItsPartsBeforeMakingThem) {
  Request r;
  r.headers.Add("Content-Type", "multipart/form-data; boundary=b");
  r.body =
      "--b\r\nContent-Disposition: form-data; name=ad\r\n\r\nAyşe x--b\r\n"
      "--b\r\n\r\nno name\r\n"
      "--b\r\nContent-Disposition: form-data; name=f; filename=a.txt\r\n\r\nmetin\r\n"
      "--b--\r\n";
  std::vector<std::size_t> admitted;
  std::vector<std::pair<std::size_t, std::size_t>> grown;
  auto form = ParseMultipartForm(r, {.admit =
                                         [&](std::size_t parts) {
                                           admitted.push_back(parts);
                                           return Error{};
                                         },
                                     .grow =
                                         [&](std::size_t kept, std::size_t bytes) {
                                           grown.emplace_back(kept, bytes);
                                           return Error{};
                                         }});
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("ad"), "Ayşe x--b");
  EXPECT_EQ(admitted, std::vector<std::size_t>{3});
  const std::size_t head1 = std::string("Content-Disposition: form-data; name=ad").size();
  const std::size_t field1 = head1 + std::string("adAyşe x--b").size();
  const std::size_t head3 = field1 + std::string("Content-Disposition: form-data; name=f; "
                                                 "filename=a.txt").size();
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {1, head1}, {2, field1}, {3, head3}, {4, head3 + std::string("fmetin").size()}};
  EXPECT_EQ(grown, want);

  static const Error kNo = errors::New("yer yok");
  const auto second_refused = [](std::size_t made, std::size_t) {
    return made > 3 ? kNo : Error{};
  };
  for (const FormBounds& refusing :
       {FormBounds{.admit = [](std::size_t) { return kNo; }, .grow = nullptr},
        FormBounds{.admit = nullptr, .grow = second_refused}}) {
    auto refused = ParseMultipartForm(r, refusing);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), kNo));
  }
}

// A part's head is bounded as a request's head is, and each of its lines is an entry the bounds
// hear of before any is made, whether the part is kept or skipped: a body of one part of short
// header lines makes one entry every three bytes.
TEST(RequestTest, MultipartFormBoundsAndCountsAPartsHead) {
  auto form_of = [](std::size_t lines, bool named) {
    Request r;
    r.headers.Add("Content-Type", "multipart/form-data; boundary=b");
    r.body = "--b\r\n";
    if (named) r.body += "Content-Disposition: form-data; name=f; filename=a.txt\r\n";
    for (std::size_t i = 0; i < lines; ++i) r.body += ":\r\n";
    r.body += "\r\nx\r\n--b--\r\n";
    return r;
  };
  struct Case {
    std::string name;
    std::size_t lines;
    bool named;
    std::size_t made;  // 0: refused as a head past its bound
  } cases[] = {
      {"a kept file's head within the bound", 21000, true, 21002},
      {"a skipped part's head within the bound", 21000, false, 21000},
      // Each line takes three bytes with its line end, the last one's ending the head.
      {"a head of the bound exactly", (kFormPartHeadBytes + 2) / 3, false, 21846},
      {"a head one line past the bound", (kFormPartHeadBytes + 2) / 3 + 1, false, 0},
      {"a body of one long head", 340000, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Request r = form_of(tc.lines, tc.named);
    std::size_t made = 0;
    int asks = 0;
    auto form = ParseMultipartForm(r, {.admit = nullptr,
                                       .grow = [&](std::size_t m, std::size_t) {
                                         made = m;
                                         ++asks;
                                         return Error{};
                                       }});
    if (tc.made == 0) {
      ASSERT_FALSE(form);
      EXPECT_TRUE(errors::Is(form.error(), ErrFormPartHeadTooLarge)) << form.error().Message();
      EXPECT_EQ(asks, 0);
      continue;
    }
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(made, tc.made);
    if (tc.named) {
      EXPECT_EQ(form->File("f")->headers.All().size(), tc.lines + 1);
    }
  }
}

TEST(RequestTest, MultipartFormErrors) {
  struct Case {
    std::string content_type, body;
  } cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--x\r\n\r\n--x--"},
      {"multipart/form-data; boundary=x", "no delimiter"},
      {"multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated"},
      // The first delimiter one byte into the body, not at the start of a line.
      {"multipart/form-data; boundary=x", "---x\r\nContent-Disposition: form-data; name=a\r\n\r\nv"},
      {"multipart/form-data; boundary=x", "--x"},
      {"multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition form-data\r\n\r\nv\r\n--x--"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=a\r\n"},
  };
  for (const auto& tc : cases) {
    Request r;
    r.headers.Add("Content-Type", tc.content_type);
    r.body = tc.body;
    EXPECT_FALSE(ParseMultipartForm(r)) << tc.content_type << " / " << tc.body;
  }
}

TEST(RequestTest, Escaping) {
  EXPECT_EQ(PathUnescape("/a%20b+c%2"), "/a b+c%2");
  EXPECT_EQ(QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(HTMLEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace kuvo::http
