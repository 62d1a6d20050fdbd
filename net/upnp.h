#pragma once
// The router's port mapping over UPnP: an SSDP search for the internet gateway device, its
// description, and SOAP actions posted to its control URL. Every call blocks its thread for
// seconds at most and shares nothing: a gateway is found afresh for each operation.
//
// Only the one that answers the search is talked to: its description must be at its own
// address, and so must an absolute control URL. Texts from the router are cleaned before they
// reach any log or status line. A mapping is leased for an hour and renewed by its owner every
// half hour, so that a program that dies leaves no port open for ever; a router that takes only
// permanent mappings gets one.

#include <cstdint>
#include <string>

/// What the search finds.
struct UpnpGateway {
    std::string control_url;   ///< absolute URL the control actions are posted to
    std::string service_type;  ///< the service that offers port mapping
};

/// The lease asked for a mapping, and how often its owner renews it (seconds).
constexpr int kUpnpLeaseSeconds = 3600;
constexpr int kUpnpRenewSeconds = 1800;

/// The text between the first `start_marker` at or after `from` and the first `end_marker`
/// after it; empty when either is missing.
std::string xml_between(const std::string& text, const std::string& start_marker,
                        const std::string& end_marker, std::size_t from);
/// Every blank replaced by "%20", every other byte kept.
std::string url_escape_spaces(const std::string& text);
/// A text from the router as it may be shown: printable ASCII only, at most 64 characters.
std::string clean_router_text(const std::string& text);
/// The host of an http or https URL ("http://10.0.0.1:5000/x" gives "10.0.0.1"); empty when
/// it has none or names a user before it.
std::string url_host(const std::string& url);
/// A control URL made absolute against the description's location.
std::string absolute_control_url(const std::string& location, const std::string& control_url);
/// Reads one SSDP answer from `sender` (dotted): its location when it counts, else empty.
std::string ssdp_location(const std::string& answer, const std::string& sender);
/// The service that offers port mapping in a description: true with the gateway, its control
/// URL made absolute against `location`.
bool choose_service(const std::string& description, const std::string& location,
                    UpnpGateway* gateway);
/// False for an address that is no public one: unreadable, or private, loopback, link-local or
/// shared (carrier NAT).
bool public_ipv4(const std::string& address);

/// The SSDP search, the description and the choice of service.
bool upnp_find_gateway(UpnpGateway* gateway, std::string* error);
/// One SOAP action with `arguments` (elements, as the caller built them).
bool upnp_soap(const UpnpGateway& gateway, const std::string& action, const std::string& arguments,
               std::string* answer, std::string* error);
/// Maps TCP `port` of the router to the same port here and reads the public address (empty
/// when the router does not tell it). Also renews a mapping made before.
bool upnp_add_mapping(std::uint16_t port, std::string* public_address, std::string* error);
/// upnp_add_mapping with its lines in the network log.
bool upnp_open_port(std::uint16_t port, std::string* public_address, std::string* error);
/// Removes the mapping; never fails towards the caller.
void upnp_close_port(std::uint16_t port);
