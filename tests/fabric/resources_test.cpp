/*
 * Runs the handlers for hosts, paths and VLAN tags without a server. Serve builds a fresh
 * collection for the request, calls the handler and returns the response, so nothing carries over
 * between requests except what a FakeStorageStack has recorded. That stack answers with scripted
 * replies in order, and the tests then compare the requests it received with the HTTP answers.
 * Changes to a member need the ETag of an earlier GET, which TagOf fetches. The VLAN test uses no
 * stack, because its batches end in a refusal even when they are valid.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/netx/httpx/etag.h"
#include "peers/fake_storage_stack.h"
#include "fabric/host/host.h"
#include "fabric/path/path.h"
#include "fabric/vlantag/vlantag.h"

namespace veltrane::fabric {
namespace {

using nlohmann::json;
using testing::FakeStorageStack;
namespace spdk = veltrane::fabric::spdk;

// Wraps a result as one scripted answer for the fake stack. The id is fixed at 1, the same id that
// the recorded requests carry.
json Reply(json result) { return {{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}}}}; }
// Counterpart of Reply with an error member in place of the result, which is how JSON-RPC reports
// a refused call.
json Refusal(json error) { return {{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", std::move(error)}}}}; }

// An empty ifMatch leaves the header out altogether, so the tests can tell a missing tag (428)
// from a wrong one (412). The fixed host is the one expected in the Location headers.
http::Request Make(std::string method, std::string target, std::string body = {}, std::string ifMatch = {}) {
  auto r = http::Request::Make(std::move(method), std::move(target), std::move(body));
  r.host = "192.0.2.1:8080";
  if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
  return r;
}

// Throws if the body is not JSON with this structure, so the tables below call it just for rows
// that expect a message.
std::string Message(const http::ResponseWriter& w) { return json::parse(w.Body())["Response"]["Message"]; }

// Collections as a device root would hand them over: members from the
// stack's records, narrowed to the member the request names.
std::shared_ptr<host::Hosts> HostsFor(http::Request& r, std::vector<std::string> uuids) {
  auto out = std::make_shared<host::Hosts>();
  // Selected holds the members that the request's URL leaves over, and each entry remembers its
  // position in uuids as SourceIndex.
  out->Bases = component::base::New(r, "Hosts", uuids, {}, {}, false);
  out->Bases->HTTPInformationSchema = host::collectionHTTPInformationSchema();
  for (auto& b : out->Bases->Selected) {
    spdk::Host rec;
    // The lookup must use SourceIndex and not the position in Selected. For a request to
    // .../22-bb/ there is one selected entry, at position 0, but its SourceIndex is 1, which gives
    // the UUID 22-bb and the name host1.
    rec.UUID = uuids[b->SourceIndex];
    rec.Name = "host" + std::to_string(b->SourceIndex);
    auto h = host::newFromSPDKHost(rec);
    // The method table has to be taken from the host's own Base before the next line replaces that
    // Base; in the reverse order the table would be lost.
    b->HTTPInformationSchema = h->Base->HTTPInformationSchema;
    h->Base = b;
    out->Members.push_back(h);
  }
  return out;
}

// Same construction as HostsFor, for paths: the records all belong to host "h", and the volume is
// numbered by SourceIndex, so hv1 leads to volume v1. The delete test relies on this to recognise
// the member in the request sent to the stack.
std::shared_ptr<path::Paths> PathsFor(http::Request& r, std::vector<std::string> uuids) {
  auto out = std::make_shared<path::Paths>();
  out->Bases = component::base::New(r, "Paths", uuids, {}, {}, false);
  out->Bases->HTTPInformationSchema = path::collectionHTTPInformationSchema();
  for (auto& b : out->Bases->Selected) {
    spdk::Path rec;
    rec.HostUUID = "h";
    rec.VolumeUUID = "v" + std::to_string(b->SourceIndex);
    rec.UUID = uuids[b->SourceIndex];
    auto p = path::newFromSPDKPath(rec);
    b->HTTPInformationSchema = p->Base->HTTPInformationSchema;
    p->Base = b;
    out->Members.push_back(p);
  }
  return out;
}

// VLAN collections have no method tables of their own: those of the paths.
std::shared_ptr<vlantag::VLANTags> TagsFor(http::Request& r, std::vector<std::string> uuids) {
  auto out = std::make_shared<vlantag::VLANTags>();
  out->Bases = component::base::New(r, "VLANTags", uuids, {}, {}, false);
  out->Bases->HTTPInformationSchema = path::collectionHTTPInformationSchema();
  for (auto& b : out->Bases->Selected) {
    auto t = std::make_shared<vlantag::VLANTag>();
    // The member gets its table directly here, as there is no stack record to build the tag from.
    b->HTTPInformationSchema = path::memberHTTPInformationSchema();
    t->Base = b;
    t->UUID = uuids[b->SourceIndex];
    t->AdapterID = "a1";
    // Numbering from SourceIndex keeps the contents of a member the same whether it is reached
    // through the collection or by its own URL: t-2 has tag 11 both ways.
    t->Tag = 10 + b->SourceIndex;
    out->Members.push_back(t);
  }
  return out;
}

// C is deduced from the return type of build, so one template serves the three collections. The
// request is taken by value because build and the call both need a modifiable one, and they must
// share it: the members selected by build belong to the URL that the handler then looks at.
template <class C, class H>
http::ResponseWriter Serve(H handler, C (*build)(http::Request&, std::vector<std::string>), http::Request r,
                           std::vector<std::string> uuids) {
  auto coll = build(r, std::move(uuids));
  http::ResponseWriter w;
  component::base::Call c(w, r, "admin");
  handler(coll, c);
  return w;
}

// The ETag of a GET of the same target.
template <class C, class H>
std::string TagOf(H handler, C (*build)(http::Request&, std::vector<std::string>), const std::string& target,
                  std::vector<std::string> uuids) {
  // The copy into a std::string keeps the tag usable after the temporary response is gone.
  return std::string(Serve(handler, build, Make("GET", target), std::move(uuids)).Header().Get("ETag"));
}

TEST(HostsResource, CreateChangeAndDeleteThroughTheStack) {
  // The replies are used up in this order: the first create, the second create and the delete. The
  // request without a name takes none, otherwise the later answers would shift by one.
  FakeStorageStack stack(json::array({Reply({{"nqn", "nqn.2014-08.org:h1"}, {"uuid", "9a-77"}}),
                                      Refusal({{"code", 5}, {"message", "host name in use"}}),
                                      Refusal({{"code", 0}, {"message", "host has paths"}})}));
  ASSERT_TRUE(stack.Started());
  const std::vector<std::string> uuids = {"11-aa", "22-bb"};

  auto created = Serve(host::Handler, HostsFor, Make("POST", "/Storage/Devices/D1/Hosts/", R"({"Name":"h1"})"), uuids);
  ASSERT_EQ(created.Status(), 201) << created.Body();
  // The new host's link uses the UUID from the stack's reply, not one of the two already in the
  // collection.
  EXPECT_EQ(created.Header().Get("Location"), "http://192.0.2.1:8080/Storage/Devices/D1/Hosts/9a-77/");
  json body = json::parse(created.Body());
  EXPECT_EQ(body["NQN"], "nqn.2014-08.org:h1");
  EXPECT_EQ(body["UUID"], "9a-77");
  // The reply holds just the NQN and the UUID, so the name in the answer comes from the request.
  EXPECT_EQ(body["Name"], "h1");
  EXPECT_EQ(body["Status"]["State"]["ID"], 0);

  // Without a name nothing is sent.
  auto nameless =
      Serve(host::Handler, HostsFor, Make("POST", "/Storage/Devices/D1/Hosts/", R"({"Description":"x"})"), uuids);
  // A description alone is not enough to create a host; the refusal happens before the stack is
  // asked, as the count of sent requests further down confirms.
  EXPECT_EQ(nameless.Status(), 400);
  EXPECT_TRUE(Message(nameless).starts_with("Error creating/modifying, error:")) << Message(nameless);

  auto refused = Serve(host::Handler, HostsFor, Make("POST", "/Storage/Devices/D1/Hosts/", R"({"Name":"h1"})"), uuids);
  EXPECT_EQ(refused.Status(), 409);
  EXPECT_EQ(Message(refused), "host name in use");

  // A refusal the code table leaves unanswered (code 0) is still a refusal.
  const std::string member = "/Storage/Devices/D1/Hosts/22-bb/";
  auto del = Serve(host::Handler, HostsFor, Make("DELETE", member, "", TagOf(host::Handler, HostsFor, member, uuids)),
                   uuids);
  // The same refusal record is answered with 400 here, although the general code table writes
  // nothing for code 0. Without that step a failed delete would look like a success.
  EXPECT_EQ(del.Status(), 400);
  EXPECT_EQ(Message(del), "host has paths");

  auto sent = stack.Requests();
  // Three requests for four attempted changes: the nameless one is missing, and so is the GET that
  // fetched the tag.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["parsed"], json::parse(R"({"jsonrpc":"2.0","method":"tmq_create_host","id":1,
      "params":{"name":"h1"}})"));
  EXPECT_EQ(sent[2]["parsed"]["params"], json::parse(R"({"uuid":"22-bb"})"));
}

TEST(HostsResource, RequestShape) {
  // No replies are scripted, since the rows of the table are expected to be answered without the
  // stack.
  FakeStorageStack stack;
  ASSERT_TRUE(stack.Started());
  const std::vector<std::string> uuids = {"11-aa", "22-bb"};
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string message;  // prefix of "Message"
  };
  // The rows cover the checks on URL, method, tag and body. The PUT without a tag has a valid
  // body, so that 428 can come from nothing but the missing header, and the null body is valid
  // JSON that is still no host.
  const Case cases[] = {
      {"no slash", "GET", "/Storage/Devices/D1/Hosts", "", 301, ""},
      {"post to a member", "POST", "/Storage/Devices/D1/Hosts/11-aa/", "{}", 405, "POST to instance not allowed."},
      {"put to the collection", "PUT", "/Storage/Devices/D1/Hosts/", "{}", 405, "Method not allowed."},
      {"put without tag", "PUT", "/Storage/Devices/D1/Hosts/11-aa/", R"({"Name":"n"})", 428, ""},
      {"delete the collection", "DELETE", "/Storage/Devices/D1/Hosts/", "", 405, "Method not allowed."},
      {"null body", "POST", "/Storage/Devices/D1/Hosts/", "null", 400, "Error calling Unmarshal on body for Host:null"},
      {"other method", "PATCH", "/Storage/Devices/D1/Hosts/", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(host::Handler, HostsFor, Make(c.method, c.target, c.body), uuids);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.message.empty()) { EXPECT_TRUE(Message(w).starts_with(c.message)) << Message(w); }
  }
  // With no UUIDs at all the collection is empty, and even a GET of a member ends in 404.
  auto empty = Serve(host::Handler, HostsFor, Make("GET", "/Storage/Devices/D1/Hosts/x/"), {});
  EXPECT_EQ(empty.Status(), 404);
  EXPECT_EQ(Message(empty), "Hosts is nil or Hosts has no instances.");

  auto head = Serve(host::Handler, HostsFor, Make("HEAD", "/Storage/Devices/D1/Hosts/11-aa/"), uuids);
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Body(), "");

  // A PUT with the member's tag changes the member of the URL.
  const std::string member = "/Storage/Devices/D1/Hosts/11-aa/";
  // The body claims to be 22-bb while the URL names 11-aa. The URL has to win, or a client could
  // change a different host from the one whose tag it presented.
  auto put = Serve(host::Handler, HostsFor,
                   Make("PUT", member, R"({"UUID":"22-bb","Name":"renamed"})",
                        TagOf(host::Handler, HostsFor, member, uuids)),
                   uuids);
  ASSERT_EQ(put.Status(), 200) << put.Body();
  EXPECT_EQ(json::parse(put.Body())["UUID"], "11-aa");
  auto sent = stack.Requests();
  // A single recorded request, the PUT, also proves that none of the refused rows above reached
  // the stack.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"]["params"], json::parse(R"({"uuid":"11-aa","name":"renamed"})"));

  auto doc = Serve(host::Handler, HostsFor, Make("OPTIONS", member), uuids);
  EXPECT_EQ(doc.Header().Get("Allow"), "GET,HEAD,OPTIONS");
  auto r = Make("OPTIONS", member);
  // This header switches the answer to OPTIONS to a readable description, which is searched for
  // the title of a single host.
  r.header.Set("Documentation", "Info");
  auto info = Serve(host::Handler, HostsFor, std::move(r), uuids);
  EXPECT_NE(info.Body().find("Host Instance"), std::string::npos);
}

TEST(PathsResource, CreateAndDeleteThroughTheStack) {
  // The first reply goes to the create, the other two to the deletes; a plain true is enough for a
  // delete to succeed.
  FakeStorageStack stack(json::array({Reply({{"host_nqn", "nqn.h"}, {"volume_nqn", "nqn.v"}}), Reply(true),
                                      Reply(true)}));
  ASSERT_TRUE(stack.Started());
  const std::vector<std::string> uuids = {"hv0", "hv1"};
  const std::string coll = "/Storage/Devices/D1/Paths/";

  auto created = Serve(path::Handler, PathsFor, Make("POST", coll, R"({"HostUUID":"h","VolumeUUID":"v"})"), uuids);
  ASSERT_EQ(created.Status(), 201) << created.Body();
  // The stack's reply has no UUID for a path, so the ID is put together from the two UUIDs in the
  // request: "h" and "v" give "hv".
  EXPECT_EQ(created.Header().Get("Location"), "http://192.0.2.1:8080/Storage/Devices/D1/Paths/hv/");
  json body = json::parse(created.Body());
  EXPECT_EQ(body["HostNQN"], "nqn.h");
  EXPECT_EQ(body["VolumeNQN"], "nqn.v");
  EXPECT_EQ(body["UUID"], "hv");

  // All paths of a host go without a tag.
  auto all = Serve(path::Handler, PathsFor, Make("DELETE", coll, R"({"HostUUID":"u"})"), uuids);
  // The collection delete succeeds with 204 although no If-Match was sent; the single delete below
  // does bring a tag.
  EXPECT_EQ(all.Status(), 204) << all.Body();

  const std::string member = coll + "hv1/";
  auto one = Serve(path::Handler, PathsFor,
                   Make("DELETE", member, "", TagOf(path::Handler, PathsFor, member, uuids)), uuids);
  EXPECT_EQ(one.Status(), 204) << one.Body();

  auto sent = stack.Raw();
  ASSERT_EQ(sent.size(), 3u);
  // Raw text is compared instead of parsed JSON, so the order of the members in the request counts
  // as well.
  EXPECT_EQ(sent[1],
            R"({"jsonrpc":"2.0","method":"tmq_delete_path","id":1,"params":{"all":true,"host_uuid_str":"u"}})");
  // SourceIndex 1 of hv1 gives volume v1, so the path is identified to the stack by its host and
  // volume and not by its own UUID.
  EXPECT_EQ(json::parse(sent[2])["params"], json::parse(R"({"host_uuid_str":"h","volume_uuid_str":"v1"})"));
}

TEST(PathsResource, RefusalsBeforeTheStack) {
  FakeStorageStack stack;
  ASSERT_TRUE(stack.Started());
  const std::vector<std::string> uuids = {"hv0", "hv1"};
  struct Case {
    const char* name;
    std::string method, target, body, ifMatch;
    int status;
    std::string message;
  };
  const std::string coll = "/Storage/Devices/D1/Paths/";
  // The tag in the last row is fetched while the table is being built. It is a valid one, which
  // leaves the method itself as the reason for the 405. The existing path is recognised by the
  // UUID hv0 in its body.
  const Case cases[] = {
      {"post to a member", "POST", coll + "hv0/", "{}", "", 400, "POST to instance not allowed."},
      {"no host", "POST", coll, R"({"VolumeUUID":"v"})", "", 400, "Error creating/modifying, error:"},
      {"existing path", "POST", coll, R"({"HostUUID":"h","VolumeUUID":"v0","UUID":"hv0"})", "", 409,
       "Path already exists."},
      {"delete all without host", "DELETE", coll, "{}", "", 400, "No HostUUID provided on DELETE call to Paths"},
      {"delete all, null body", "DELETE", coll, "null", "", 400, "Error calling Unmarshal on body for Paths:null"},
      {"delete member without tag", "DELETE", coll + "hv0/", "", "", 428, ""},
      {"put with tag", "PUT", coll + "hv0/", "{}", TagOf(path::Handler, PathsFor, coll + "hv0/", uuids), 405,
       "Method not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(path::Handler, PathsFor, Make(c.method, c.target, c.body, c.ifMatch), uuids);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.message.empty()) { EXPECT_TRUE(Message(w).starts_with(c.message)) << Message(w); }
  }
  // Checked once after the loop, so one stray request from any row fails the test.
  EXPECT_TRUE(stack.Requests().empty());
}

TEST(VLANTagsResource, BatchesAreCheckedButNotApplied) {
  const std::vector<std::string> uuids = {"t-1", "t-2"};
  const std::string coll = "/Storage/Devices/D1/VLANTags/";
  // Tag of the collection, not of a member, because the deletes below name their members in the
  // body and go to the collection URL.
  const std::string tag = TagOf(vlantag::Handler, TagsFor, coll, uuids);
  struct Case {
    const char* name;
    std::string method, target, body, ifMatch;
    int status;
    std::string message;  // the whole "Message"
  };
  // The rows show how far a batch gets: malformed or incomplete records stop at 400, unknown IDs
  // at 404 and a stale tag at 412, and just a batch that passes those checks reaches 501. An empty
  // POST batch passes, while an empty DELETE batch counts as naming no IDs.
  const Case cases[] = {
      {"record without address", "POST", coll, R"([{"AdapterID":"a","Tag":5}])", "", 400,
       R"(Error creating VLANTags, bad parameters with VLANTag: {"AdapterID":"a","Tag":5})"},
      {"single object", "POST", coll, R"({"AdapterID":"a","Tag":5})", "", 400,
       R"(Error calling Unmarshal (invalid JSON) on body for VLAN:{"AdapterID":"a","Tag":5})"},
      {"null record", "POST", coll, "[null]", "", 400,
       "Error calling Unmarshal (invalid JSON) on body for VLAN:[null]"},
      {"valid batch", "POST", coll, R"([{"AdapterID":"a","Tag":5,"IPv4Address":"198.51.100.2"}])", "", 501,
       "VLANTags changes are not applied on this device."},
      {"empty batch", "POST", coll, "[]", "", 501, "VLANTags changes are not applied on this device."},
      {"post to a member", "POST", coll + "t-1/", "[]", "", 405,
       "POST to instance not allowed.Method not allowed. Allowed methods: GET,DELETE,HEAD,OPTIONS"},
      {"no ids", "DELETE", coll, "[]", tag, 400, "No VLANTag IDs in either URL or body (array of strings)."},
      {"unknown id", "DELETE", coll, R"(["t-1","t-9"])", tag, 404, "No vlantag found."},
      {"two members", "DELETE", coll, R"(["t-1","t-2"])", tag, 501, "VLANTags changes are not applied on this device."},
      {"stale tag", "DELETE", coll, R"(["t-1"])", "0123", 412, ""},
      {"put", "PUT", coll, "[]", tag, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(vlantag::Handler, TagsFor, Make(c.method, c.target, c.body, c.ifMatch), uuids);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.message.empty()) { EXPECT_EQ(Message(w), c.message); }
  }
  // Nothing changed.
  EXPECT_EQ(TagOf(vlantag::Handler, TagsFor, coll, uuids), tag);
}

}  // namespace
}  // namespace veltrane::fabric
