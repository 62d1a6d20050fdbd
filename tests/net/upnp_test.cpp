// The router's port mapping: the text rules without sockets, then a fake internet gateway
// device on host h3 of a bridge of the test's own, asked from h1.

#include "net/upnp.h"

#include "net/lobby.h"
#include "net/net.h"
#include "net/waiting_room.h"
#include "platform/http.h"
#include "tests/kit/netns/bridge.h"
#include "tests/kit/netns/netns.h"
#include "tests/kit/web/fake_web.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The two IP types differ in their version alone, so the selection test can set them against each
// other and tell a choice by version from a choice by position.
const std::string kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Several of these joined by + make a description that offers its services in a known order, with
// none of the device elements around them.
std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

// A relative URL keeps the location's host and port, with or without a leading slash of its own,
// while an absolute one is taken as it stands, here with another port.
TEST(UpnpTexts, ControlUrlsAreMadeAbsoluteAgainstTheLocation) {
    const std::string at = "http://192.168.1.1:5000/desc.xml";
    EXPECT_EQ(absolute_control_url(at, "ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(absolute_control_url(at, "/ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(absolute_control_url(at, "http://192.168.1.1:5001/c"), "http://192.168.1.1:5001/c");
    // A location without a path has no slash to cut at, so one has to be put between the port and
    // the control URL.
    EXPECT_EQ(absolute_control_url("http://192.168.1.1:5000", "c"), "http://192.168.1.1:5000/c");
    // The last argument is the offset the search starts from: 3 lies behind the first opening tag,
    // which leaves the one at offset 8 as the next match. A missing end tag or an offset past the
    // end of the text gives an empty string.
    EXPECT_EQ(xml_between("<a>1</a><a>2</a>", "<a>", "</a>", 3), "2");
    EXPECT_EQ(xml_between("<a>1", "<a>", "</a>", 0), "");
    EXPECT_EQ(xml_between("<a>1</a>", "<a>", "</a>", 99), "");
    // Spaces alone are replaced, one %20 apiece. The percent sign stays, so text that is escaped
    // already would not be escaped twice.
    EXPECT_EQ(url_escape_spaces("My Room  x%"), "My%20Room%20%20x%");
}

TEST(UpnpTexts, TheFirstServiceOfferingMappingIsChosen) {
    const std::string at = "http://10.0.0.1:80/d.xml";
    struct Case {
        std::string description;
        std::string type;  // empty: none found
        std::string control;
    };
    // Version 2 of the IP service wins in either order, so the second and third cases together
    // rule out a plain first match. An empty control URL makes a service unusable, and the next
    // one is taken.
    const Case cases[] = {
        {service(kPpp, "/ppp"), kPpp, "http://10.0.0.1:80/ppp"},
        {service(kIp1, "/one") + service(kIp2, "/two"), kIp2, "http://10.0.0.1:80/two"},
        {service(kIp2, "/two") + service(kIp1, "/one"), kIp2, "http://10.0.0.1:80/two"},
        {service(kIp2, "") + service(kIp1, "/one"), kIp1, "http://10.0.0.1:80/one"},
        {service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"), "", ""},
        // A control URL at another host than the description's is not posted to.
        {service(kIp1, "http://10.0.0.9/evil"), "", ""},
    };
    for (const Case& c : cases) {
        // A fresh gateway for each case: when nothing is chosen both fields have to be left empty,
        // which a gateway filled by the case before would hide.
        UpnpGateway g;
        EXPECT_EQ(choose_service(c.description, at, &g), !c.type.empty()) << c.description;
        EXPECT_EQ(g.service_type, c.type);
        EXPECT_EQ(g.control_url, c.control);
    }
}

TEST(UpnpTexts, AnSsdpAnswerCountsOnlyForAnIgdAtItsSendersAddress) {
    const std::string igd = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
    struct Case {
        std::string answer;
        std::string location;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://10.0.0.1:5000/d.xml\r\n",
         "http://10.0.0.1:5000/d.xml"},
        {"HTTP/1.1 200 OK\r\n" + igd + "LoCaTiOn:   http://10.0.0.1/d.xml\r\n",
         "http://10.0.0.1/d.xml"},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1/d.xml\r\n", ""},
        {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://10.0.0.4/d.xml\r\n", ""},
        {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://10.0.0.1@10.0.0.4/d.xml\r\n", ""},
        {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://10.0.0.10/d.xml\r\n", ""},
        {"HTTP/1.1 200 OK\r\n" + igd, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ssdp_location(c.answer, "10.0.0.1"), c.location) << c.answer;
}

TEST(UpnpTexts, OnlyPublicAddressesCount) {
    // These sit just outside the edges of two ranges: 100.64 to 100.127 is shared address space
    // and 172.16 to 172.31 is private, which leaves 100.63, 100.128, 172.15 and 172.32 public.
    for (const char* a : {"100.128.1.2", "172.32.0.1", "203.0.113.7", "100.63.0.1", "172.15.0.1"})
        EXPECT_TRUE(public_ipv4(a)) << a;
    // The last three are not dotted quads; text that does not parse counts as not public.
    for (const char* a :
         {"100.100.1.2", "100.64.0.1", "100.127.9.9", "10.1.2.3", "127.0.0.1", "169.254.1.1",
          "172.16.0.1", "172.31.255.1", "192.168.1.1", "", "x.y", "12"})
        EXPECT_FALSE(public_ipv4(a)) << a;
}

TEST(UpnpTexts, RouterTextsArePrintableAndShort) {
    // The line break is dropped, not turned into a blank, so the two parts close up. Router texts
    // end up in log lines, where a break would begin a new entry.
    EXPECT_EQ(clean_router_text("Conflict\r\n2026-01-01 [x] forged"),
              "Conflict2026-01-01 [x] forged");
    EXPECT_EQ(clean_router_text(std::string(100, 'a')), std::string(64, 'a'));
    // Both bytes of a two-byte UTF-8 letter go, as do the control character and DEL, so no half
    // letter is left over.
    EXPECT_EQ(clean_router_text("\x01\x7f\xc3\xa4ok"), "ok");
}

TEST(Upnp, WithoutAnAdapterOpeningFailsAtOnce) {
    linkkit::LogFolder log;
    std::string reason;
    // Starts as true, so the false expected below can come only from the call.
    bool opened = true;
    std::string error, address;
    if (!netns::run_isolated([&] { opened = upnp_open_port(7770, &address, &error); }, &reason))
        GTEST_SKIP() << reason;
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "this PC has no network address");
    EXPECT_EQ(log.count("router (UPnP): port 7770 NOT opened: this PC has no network address"), 1);
}

// A fake router on h3 and the program on h1.
struct Router : ::testing::Test {
    netns::Bridge net;
    fakeweb::Igd igd;
    linkkit::LogFolder log;
    std::string failure;

    // Proxy settings are cleared before the HTTP client is set up, so that requests to the fake
    // router go straight to it. A skip here passes over the test body, but TearDown still runs.
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                              "all_proxy", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        platform::http::init();
        std::string reason;
        if (!net.create(&reason)) GTEST_SKIP() << reason;
        igd.address = netns::Bridge::address(3);
    }
    void TearDown() override {
        // The fake is stopped on the host it was started on, and left alone when SetUp skipped or
        // the start failed.
        if (igd_started)
            net.run_in(
                3, [&] { igd.stop(); }, &failure);
    }
    // Called by the tests and not by SetUp, so that they can set the fields of igd first. The flag
    // is set last, after both checks, so TearDown sees it only for a fake that came up.
    void start_igd() {
        std::string error;
        ASSERT_TRUE(net.run_in(
            3, [&] { igd_ok = igd.start(&error); }, &failure))
            << failure;
        ASSERT_TRUE(igd_ok) << error;
        igd_started = true;
    }
    /// Runs `body` on h1.
    void on_h1(const std::function<void()>& body) {
        ASSERT_TRUE(net.run_in(1, body, &failure)) << failure;
    }
    bool igd_ok = false, igd_started = false;
};

TEST_F(Router, MapsWithAnHoursLeaseAndClosesAgain) {
    igd.answers_target1 = false;  // only the second search target is answered
    igd.location_header = "Location:";
    start_igd();
    bool opened = false;
    std::string address, error;
    on_h1([&] { opened = upnp_open_port(7770, &address, &error); });
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(address, "203.0.113.7");
    // The map pairs an external port with its lease in seconds.
    EXPECT_EQ(igd.mappings(), (std::map<int, int>{{7770, kUpnpLeaseSeconds}}));
    const std::string add = igd.last_body("AddPortMapping");
    EXPECT_NE(add.find("<NewInternalClient>10.77.0.1</NewInternalClient>"), std::string::npos);
    EXPECT_NE(add.find("<NewInternalPort>7770</NewInternalPort>"), std::string::npos);
    EXPECT_EQ(log.count("router (UPnP): asked to pass TCP port 7770 on to this PC (10.77.0.1)"), 1);
    EXPECT_EQ(log.count("router (UPnP): port 7770 is open, public address 203.0.113.7"), 1);
    on_h1([&] { upnp_close_port(7770); });
    EXPECT_TRUE(igd.mappings().empty());
    // The mapping is requested before the public address is known, so an address that proves
    // unusable means taking back a mapping that already exists.
    EXPECT_EQ(igd.actions(), (std::vector<std::string>{"AddPortMapping", "GetExternalIPAddress",
                                                       "DeletePortMapping"}));
    EXPECT_EQ(log.count("router (UPnP): port 7770 is closed again"), 1);
}

TEST_F(Router, APermanentMappingOnlyWhenTheRouterTakesNoOther) {
    igd.permanent_only = true;
    start_igd();
    bool opened = false;
    std::string address, error;
    on_h1([&] { opened = upnp_add_mapping(7771, &address, &error); });
    ASSERT_TRUE(opened) << error;
    // Lease 0 is UPnP's permanent mapping. The two AddPortMapping actions below show that another
    // lease was tried and refused first.
    EXPECT_EQ(igd.mappings(), (std::map<int, int>{{7771, 0}}));
    EXPECT_EQ(igd.actions(), (std::vector<std::string>{"AddPortMapping", "AddPortMapping",
                                                       "GetExternalIPAddress"}));
}

TEST_F(Router, ARefusalSaysTheRoutersCodeOnOneLine) {
    igd.add_fault = fakeweb::soap_fault("718", "Conflict\r\n2000-01-01 00:00:00.000 [x] forged");
    start_igd();
    bool opened = true;
    std::string address, error;
    on_h1([&] { opened = upnp_open_port(7770, &address, &error); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(error,
              "the router refused to open port 7770 (718 Conflict2000-01-01 00:00:00.000 [x] "
              "forged)");
    // No second try with a permanent lease for any other refusal.
    EXPECT_EQ(igd.actions(), std::vector<std::string>{"AddPortMapping"});
    // Had the router's line break come through, the text after it would stand at the start of a
    // log line and this count would be 1.
    EXPECT_EQ(log.count("\n2000-01-01"), 0);
    EXPECT_EQ(log.count("NOT opened: the router refused to open port 7770 (718 Conflict2000"), 1);
    igd.add_fault = fakeweb::soap_fault("718", "ConflictInMappingEntry");
    on_h1([&] { opened = upnp_add_mapping(7770, &address, &error); });
    EXPECT_EQ(error, "the router refused to open port 7770 (718 ConflictInMappingEntry)");
}

TEST_F(Router, ASharedPublicAddressIsRefusedAndTheMappingDeleted) {
    // This address lies between 100.64 and 100.127, the range providers share among customers, so
    // a port mapped on this router cannot be reached from the internet.
    igd.public_address = "100.100.1.2";
    start_igd();
    bool opened = true;
    std::string address, error;
    on_h1([&] { opened = upnp_add_mapping(7770, &address, &error); });
    EXPECT_FALSE(opened);
    // The address is filled in although the call fails.
    EXPECT_EQ(address, "100.100.1.2");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text; its end is left open.
    EXPECT_EQ(error.rfind("the router has no public address of its own (100.100.1.2): the "
                          "internet connection is shared",
                          0),
              0u)
        << error;
    EXPECT_TRUE(igd.mappings().empty());
}

TEST_F(Router, ADescriptionAtAnotherHostIsNotFetched) {
    // A web server on a third host. It is started before the fake router because the router's
    // search answer has to name its URL.
    fakeweb::Server h4;
    std::string error;
    bool h4_ok = false;
    ASSERT_TRUE(net.run_in(
        4, [&] { h4_ok = h4.start(true, &error); }, &failure));
    ASSERT_TRUE(h4_ok) << error;
    igd.location = h4.url(netns::Bridge::address(4), "/desc.xml");
    start_igd();
    bool opened = true;
    std::string address;
    on_h1([&] { opened = upnp_add_mapping(7770, &address, &error); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "no router answered (UPnP is off in it, or there is none)");
    // Without this check the test would also pass if no search had reached the router.
    EXPECT_GT(igd.searches(), 0);
    EXPECT_TRUE(h4.requests().empty());
    h4.stop();
}

TEST_F(Router, AnSsdpAnswerWithoutTheDeviceIsIgnored) {
    igd.names_device = false;
    start_igd();
    bool opened = true;
    std::string address, error;
    on_h1([&] { opened = upnp_add_mapping(7770, &address, &error); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "no router answered (UPnP is off in it, or there is none)");
    // No control request was made: the answer was dropped at the search already.
    EXPECT_TRUE(igd.actions().empty());
}

// The waiting room asks the real router: leaving the room gives the port back, starting the
// game keeps it for the link.
TEST_F(Router, ARoomsCloseDeletesTheMappingItsStartKeepsIt) {
    start_igd();
    for (const bool starts : {false, true}) {
        on_h1([&] {
            WaitingRoom room;
            room.router_open = upnp_open_port;
            room.router_close = upnp_close_port;
            std::string error;
            // Port 0 lets the system pick a free port; the checks below read the real one from the
            // room.
            ASSERT_TRUE(room.open(0, "tundel", "Ann", 4, true, &error)) << error;
            // 500 rounds of 10 ms give the router about five seconds. The room has to be polled
            // meanwhile, because polling is what takes the router's answer and sets the invite
            // code.
            for (int i = 0; i < 500 && room.invite_code.empty(); ++i) {
                room.poll();
                linkkit::real_sleep_ms(10);
            }
            EXPECT_FALSE(room.invite_code.empty()) << room.status;
            EXPECT_EQ(igd.mappings().count(int(room.port)), 1u);
            if (starts) room.start_game();
            room.close(starts);
            // Checked as soon as close returns, so the deletion has to be finished by then and
            // cannot be left running behind it.
            EXPECT_EQ(igd.mappings().count(int(room.port)), starts ? 1u : 0u);
        });
    }
}

// A hosted room's announcement maps the port at once and gives it back only at the end.
TEST_F(Router, AnAnnouncedRoomKeepsItsMappingUntilItsThreadStops) {
    start_igd();
    on_h1([&] {
        RoomAnnouncement a;
        a.room.port = 7772;
        a.room.game_id = "brava";
        a.router = true;
        a.log_path = log.dir / "vireva.log";
        a.version = "4.4";
        RoomThread holder;
        std::string error;
        ASSERT_TRUE(holder.start(a, &error)) << error;
        // The announcement runs on a thread of its own, so the test just waits and has nothing to
        // poll.
        for (int i = 0; i < 500 && igd.mappings().empty(); ++i) linkkit::real_sleep_ms(10);
        // The extra 200 ms would show a mapping that is given back soon after it is made.
        linkkit::real_sleep_ms(200);
        EXPECT_EQ(igd.mappings(), (std::map<int, int>{{7772, kUpnpLeaseSeconds}}));
        holder.stop();
        EXPECT_TRUE(igd.mappings().empty());
    });
    // The whole file is compared, so exactly one line may be written. It carries two invite codes
    // for the same port, one made from the public address and one from the local address.
    EXPECT_EQ(kit::read_text(log.dir / "vireva.log"),
              "4.4 room: port 7772, opened on the router (203.0.113.7, invite code " +
                  make_invite_code("203.0.113.7", 7772) + "); on the local network 10.77.0.1 " +
                  "(invite code " + make_invite_code("10.77.0.1", 7772) + ")\n");
}

}  // namespace
