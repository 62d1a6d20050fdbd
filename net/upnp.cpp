/*
 * Gets a router to pass a TCP port on to this machine, and takes that back. A multicast search
 * finds the router, ssdp_location and choose_service reduce its answer and its description to a
 * control URL and a service type, and upnp_soap posts the actions there. No gateway is remembered:
 * adding, renewing and closing each search again, so they block for the search and its requests.
 * URLs must stay on the host that answered, and codes and texts cut out of the router's answers
 * are cleaned before they are reported.
 */
#include "net/upnp.h"

#include "net/net.h"
#include "net/room.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pn = platform::net;

namespace {

// In order of preference: choose_service takes the first type that yields a usable control URL,
// wherever it stands in the description.
constexpr const char* kServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};
constexpr int kSearchMs = 3500;
// Datagrams can be lost, so both targets are asked again in this rhythm: at about 0, 800, 1600,
// 2400 and 3200 ms of the 3500 ms search.
constexpr int kResendMs = 800;

std::string lower(std::string text) {
    // tolower is undefined for negative values, hence the cast. Each byte stays one byte, so
    // ssdp_location can use positions found in the lowered text on the original.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The same number serves outside and inside, since an invite code and the lobby carry only one
// port. A lease of 0 asks for a mapping without an end.
std::string mapping_arguments(std::uint16_t port, int lease) {
    const std::string p = std::to_string(port);
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + p +
           "</NewInternalPort><NewInternalClient>" + local_ipv4() +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Zarn Vireva "
           "linked play</NewPortMappingDescription><NewLeaseDuration>" +
           std::to_string(lease) + "</NewLeaseDuration>";
}

// Remote host, outside port and protocol together identify a mapping, so these three must match
// what mapping_arguments sent.
std::string delete_arguments(std::uint16_t port) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
}

/// Two numbers of a dotted address as "%u.%u" reads them; false when either is missing.
bool first_two(const std::string& address, unsigned* a, unsigned* b) {
    return std::sscanf(address.c_str(), "%u.%u", a, b) == 2;
}

}  // namespace

std::string xml_between(const std::string& text, const std::string& start_marker,
                        const std::string& end_marker, std::size_t from) {
    if (from > text.size()) return std::string();
    // A plain text search, no XML parser: "<errorCode>" does not match a tag with attributes. A
    // missing marker and an empty element both give an empty string.
    const std::size_t start = text.find(start_marker, from);
    if (start == std::string::npos) return std::string();
    const std::size_t begin = start + start_marker.size();
    const std::size_t end = text.find(end_marker, begin);
    if (end == std::string::npos) return std::string();
    return text.substr(begin, end - begin);
}

// Other characters pass unchanged, so text for a query must have lost '&', '#' and the like
// before.
std::string url_escape_spaces(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

std::string clean_router_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        // At most 64 characters are kept. Line feeds and other control bytes are dropped, so a
        // router's text cannot break a log line in two.
        if (out.size() >= 64) break;
        if (c >= 0x20 && c <= 0x7E) out += c;
    }
    return out;
}

std::string url_host(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const std::size_t begin = scheme + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(begin, end - begin);
    // In "name:word@box" the host is "box", yet the cut at ':' would return "name" and let the
    // host comparisons pass for the wrong one. Such a URL yields no host.
    if (authority.find('@') != std::string::npos) return std::string();
    return authority.substr(0, authority.find(':'));
}

std::string absolute_control_url(const std::string& location, const std::string& control_url) {
    if (control_url.rfind("http", 0) == 0) return control_url;
    std::string base = location;
    const std::size_t scheme = location.find("://");
    if (scheme != std::string::npos) {
        const std::size_t slash = location.find('/', scheme + 3);
        if (slash != std::string::npos) base = location.substr(0, slash);
    }
    // A relative URL is set against the root of the device, not the description's folder: "ctl/ip"
    // and "/ctl/ip" give the same result.
    return base + (control_url.rfind('/', 0) == 0 ? "" : "/") + control_url;
}

std::string ssdp_location(const std::string& answer, const std::string& sender) {
    const std::string low = lower(answer);
    const std::size_t at = low.find("location:");
    if (answer.size() <= 8 || at == std::string::npos) return std::string();
    if (answer.size() <= 20 || low.find("internetgatewaydevice") == std::string::npos)
        return std::string();
    // 9 is the length of "location:". The value ends at the carriage return or, without one, at
    // the end of the answer.
    std::size_t begin = at + 9;
    const std::size_t end = std::min(answer.find('\r', begin), answer.size());
    while (begin < end && answer[begin] == ' ') ++begin;
    const std::string location = answer.substr(begin, end - begin);
    // Whoever answers first would pick what is fetched: only a description at the answering
    // device's own address is taken.
    if (url_host(location) != sender) return std::string();
    return location;
}

bool choose_service(const std::string& description, const std::string& location,
                    UpnpGateway* gateway) {
    for (const char* type : kServiceTypes) {
        // The search for the control URL begins at the type's name, because services listed
        // earlier have control URLs of their own.
        const std::size_t at = description.find(type);
        if (at == std::string::npos) continue;
        const std::string control = xml_between(description, "<controlURL>", "</controlURL>", at);
        if (control.empty()) continue;
        const std::string url = absolute_control_url(location, control);
        // The control actions go to the device that answered, not to a host it names.
        if (url_host(url) != url_host(location)) continue;
        gateway->control_url = url;
        gateway->service_type = type;
        return true;
    }
    return false;
}

bool public_ipv4(const std::string& address) {
    unsigned a = 0, b = 0;
    if (!first_two(address, &a, &b)) return false;
    if (a == 10 || a == 127) return false;
    // 100.64 to 100.127 is the range carriers use behind shared NAT: 100.72 is rejected, 100.128
    // accepted. The lines around it turn away private, loopback and link-local ranges, for which
    // the first two numbers suffice.
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    return true;
}

bool upnp_find_gateway(UpnpGateway* gateway, std::string* error) {
    const std::string local = local_ipv4();
    if (local.empty()) {
        *error = "this PC has no network address";
        return false;
    }
    std::uint32_t address = 0;
    pn::Socket socket;
    if (!pn::parse_dotted(local, &address) || !pn::open_udp_broadcast(address, &socket)) {
        *error = "no socket";
        return false;
    }
    // The multicast should leave by the adapter that holds the local address; a PC with several
    // networks could otherwise ask on the wrong one. s_addr wants network byte order, hence htonl.
    in_addr interface_address{};
    interface_address.s_addr = htonl(address);
    ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                 sizeof interface_address);
    pn::Endpoint group;
    pn::parse_dotted("239.255.255.250", &group.address);
    group.port = 1900;
    std::string location;
    const double start = platform::clock_ms();
    double last_send = -1e9;
    while (location.empty() && platform::clock_ms() - start < kSearchMs) {
        const double now = platform::clock_ms();
        if (now - last_send >= kResendMs) {
            last_send = now;
            for (const char* target : kSearchTargets) {
                const std::string search =
                    std::string("M-SEARCH * HTTP/1.1\r\n") + "HOST: 239.255.255.250:1900\r\n" +
                    "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " + target + "\r\n\r\n";
                pn::send_datagram(socket, search.data(), search.size(), group);
            }
        }
        char buffer[2048];
        pn::Endpoint from;
        const long n = pn::receive_datagram(socket, buffer, sizeof buffer - 1, &from);
        if (n < 0) {
            platform::sleep_ms(20);
            continue;
        }
        // An answer that does not qualify leaves location empty, and the loop listens on until the
        // time is up.
        location = ssdp_location(std::string(buffer, std::size_t(n)), pn::dotted(from.address));
    }
    socket.close();
    if (location.empty()) {
        *error = "no router answered (UPnP is off in it, or there is none)";
        return false;
    }
    std::string description, fetch_error;
    if (!platform::http::request("GET", location, &description, &fetch_error)) {
        *error = "the router's description cannot be read (" + fetch_error + ")";
        return false;
    }
    if (!choose_service(description, location, gateway)) {
        *error = "the router offers no port mapping";
        return false;
    }
    return true;
}

bool upnp_soap(const UpnpGateway& gateway, const std::string& action, const std::string& arguments,
               std::string* answer, std::string* error) {
    // The arguments go in unescaped, so callers pass finished elements. Action and service type
    // must agree between the body and the SOAPAction header.
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + gateway.service_type + "\">" + arguments + "</u:" + action +
        "></s:Body></s:Envelope>\r\n";
    const std::string headers = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" +
                                gateway.service_type + "#" + action + "\"\r\n";
    return platform::http::request("POST", gateway.control_url, answer, error, body, headers);
}

bool upnp_add_mapping(std::uint16_t port, std::string* public_address, std::string* error) {
    public_address->clear();
    UpnpGateway gateway;
    if (!upnp_find_gateway(&gateway, error)) return false;
    std::string answer, request_error;
    bool added = upnp_soap(gateway, "AddPortMapping", mapping_arguments(port, kUpnpLeaseSeconds),
                           &answer, &request_error);
    // A refusal carries its reason in the body, so the code is looked for in the answer even when
    // the request returned false.
    std::string code = clean_router_text(xml_between(answer, "<errorCode>", "</errorCode>", 0));
    // A router that keeps only permanent mappings gets one; the room's end still deletes it.
    if (!added && code == "725") {
        added = upnp_soap(gateway, "AddPortMapping", mapping_arguments(port, 0), &answer,
                          &request_error);
        code = clean_router_text(xml_between(answer, "<errorCode>", "</errorCode>", 0));
    }
    if (!added) {
        const std::string description =
            clean_router_text(xml_between(answer, "<errorDescription>", "</errorDescription>", 0));
        const std::string what = "the router refused to open port " + std::to_string(port) + " (";
        if (!code.empty())
            *error = what + code + (description.empty() ? "" : " " + description) + ")";
        else
            *error = what + request_error + ")";
        return false;
    }
    if (upnp_soap(gateway, "GetExternalIPAddress", std::string(), &answer, &request_error))
        *public_address = clean_router_text(
            xml_between(answer, "<NewExternalIPAddress>", "</NewExternalIPAddress>", 0));
    // The port is open although the router told no address; the caller gets true with an empty
    // address.
    if (public_address->empty()) return true;
    if (!public_ipv4(*public_address)) {
        *error = "the router has no public address of its own (" + *public_address +
                 "): the internet connection is shared (DS-Lite / carrier NAT), a room here "
                 "cannot be reached from outside";
        // The mapping just made is of no use here and is deleted again. The outcome goes to
        // request_error, so the reason in `error` stays.
        upnp_soap(gateway, "DeletePortMapping", delete_arguments(port), &answer, &request_error);
        return false;
    }
    return true;
}

// Adds two log lines around upnp_add_mapping. announce_room renews through upnp_add_mapping itself
// by default, so a successful renewal leaves no line.
bool upnp_open_port(std::uint16_t port, std::string* public_address, std::string* error) {
    net_log("router (UPnP): asked to pass TCP port %d on to this PC (%s)", int(port),
            local_ipv4().c_str());
    const bool opened = upnp_add_mapping(port, public_address, error);
    if (opened)
        net_log("router (UPnP): port %d is open, public address %s", int(port),
                public_address->empty() ? "not told" : public_address->c_str());
    else
        net_log("router (UPnP): port %d NOT opened: %s", int(port), error->c_str());
    return opened;
}

void upnp_close_port(std::uint16_t port) {
    net_log("router (UPnP): port %d is closed again", int(port));
    // Searched anew, since nothing was kept from the opening; this can hold the ending thread for
    // the whole search time.
    UpnpGateway gateway;
    std::string error, answer;
    if (upnp_find_gateway(&gateway, &error))
        upnp_soap(gateway, "DeletePortMapping", delete_arguments(port), &answer, &error);
}
