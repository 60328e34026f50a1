// The general introduction to the API, appended to the usage text of the
// /Query/ resource. Its "%d" and "%s" are part of the text (the error body
// template), not placeholders.
#include "libs/schema/methods.h"

namespace veltrane::schema {

// The raw literal keeps quotes, braces and line breaks exactly as typed, and a line holding the
// closing delimiter would cut the text short. It starts right after the opening parenthesis, so
// there is no leading line break, but it does end with one. Bullets and dashes are not ASCII, so
// size() is larger than the number of characters. Given to a printf-style call as the format, its
// "%d" and "%s" would read arguments nobody passed; append it as data. A const at namespace scope
// is local to its source file unless an earlier declaration says extern. Keep the "Documentation"
// header values described here in step with Document::Options.
const std::string_view GeneralAPIInformation = R"TEXT(VELTRANE API — GENERAL INFORMATION

The Veltrane API is the control-path interface for provisioning and managing the devices of a data centre: compute nodes, network switches, storage enclosures and blades, memory appliances and the chassis that hold them. Every device and every part of a device is a resource with its own URI, and every operation on it is one HTTP request.

The API follows the REST style strictly:
  • Only the six HTTP methods GET, POST, PUT, DELETE, HEAD and OPTIONS are used. There are no other verbs.
  • URIs and request bodies name things, never actions: a URI is a noun (a collection or a member of it), and what happens to it is said by the method alone.
  • Each request carries everything the service needs to answer it; the service keeps no client session between requests.

URI Patterns

A resource URI is built from these parts, in this order:
  scheme://host[:port]/Domain/Resources/{ResourceID}/SubResources/{SubResourceID}/
  • scheme: "http" or "https".
  • host: the name or address of the device that runs the service, with the port when it is not the default one.
  • Domain: the management domain that owns the resource (see Resource URIs below).
  • Resources: the name of a collection. Collection names are always plural ("Devices", "Fans", "Ports", "Jobs"), so a URI reads as "the Fans of this device".
  • ResourceID: the ID of one member of the collection. IDs use only letters, digits, "-" and "_".
Components of a device are addressed by their fully qualified path below the device, for example /Storage/Devices/{DeviceID}/Fans/{FanID}/, so that a URI alone always tells which device a component belongs to. Every URI ends in "/"; a request without the final "/" is redirected to the URI with it.

Resource URIs

The resources are grouped into management domains, one tree each:
  • /Compute/Devices/   compute nodes and their accelerators
  • /Network/Devices/   network switches and their ports
  • /Storage/Devices/   storage enclosures, blades and drives
  • /Memory/Devices/    memory appliances and their modules
  • /System/           the system domain, which aggregates the devices of all the other domains: discovered devices, groups of devices and jobs that run on many devices at once
  • /Chassis/Devices/   the chassis domain: enclosure management, power, cooling and the slots that hold other devices
A device appears in the domain of its kind; an enclosure that holds drives is found under /Storage/Devices/ and the enclosure manager that powers it under /Chassis/Devices/.

DISCOVERY

GET /Query/ on any device answers a summary of the devices that the service at that address manages: their IDs, kinds, URIs and the version of the API. It is the first request a client sends to a new address, and it needs no knowledge of the device beforehand.
GET /System/Query/ gathers the same summary from every device the system has discovered on the configured networks, so one request lists the whole data centre.

ERRORS

Every answer with a status of 400 or above carries a JSON body of this form, where %d is the HTTP status code and each %s a text:
  {"Response": { "HTTPStatusCode": %d, "HTTPStatusDescription":"%s", "Message": "%s", "ApplicationSpecificResponse": "%s"}}
"HTTPStatusDescription" repeats the status in words, "Message" says what went wrong with this request, and "ApplicationSpecificResponse" holds what the device or tool behind the resource reported, when it reported anything. When that report is itself a JSON object it is given as the object, without quotes.

RESOURCE-ORIENTED ARCHITECTURE

The API is built on four properties of a resource-oriented architecture:
  • Addressability: everything a client can see or change has a URI of its own. There is no hidden state that can be reached only through another resource.
  • Statelessness: every request is complete in itself. The service does not remember earlier requests of a client, so requests can be repeated, reordered or sent to another service instance.
  • Linkability: resources point to each other. Every document carries a "Self" link with its own URI, and related resources (the drives of an enclosure, the ports of an adapter) are given as links, which a client follows instead of building URIs itself.
  • Uniform interface: every resource answers the same six methods with the same meaning. GET reads, PUT changes, POST creates or starts, DELETE removes, HEAD tells whether a resource exists and OPTIONS tells what a resource allows and documents it.

MODELING DEVICE RESOURCES

Devices are modelled as trees of resources of three kinds:
  • Physical resources: things that can be touched, such as enclosures, slots, fans, power supplies, sensors, drives and ports.
  • Logical resources: what the device builds from its physical parts, such as volumes, zones, network interfaces and accounts.
  • Virtual resources: what exists only as configuration or activity, such as jobs, policies, notifications, reports and groups of devices.
Each resource is a JSON document of properties. Properties that describe a state or a kind are never bare numbers: they carry the number ("ID") together with its name ("Name").

INDUSTRY STANDARDS

Names, states and relations follow published standards wherever one exists, so that the documents read the same as those of other management interfaces. Where no standard describes a property, the API adds its own, and the documentation of the property says so.

COMMON INFORMATION MODEL

The resources take their names and value lists from the DMTF Common Information Model (CIM):
  • Property names and the numbers of states, health, units and kinds are those of CIM v2.50, extended with values of this API's own above the ranges CIM reserves.
  • The deep class hierarchy of CIM is flattened into collections: a client sees "Fans" or "Drives", not the classes they derive from.
  • CIM services (the classes that act on an element) are folded into the resource they act on: a power change is a PUT on the device, not a call of a separate service object.
  • CIM associations (the classes that relate two elements) are given as links between resources and as query keys of collections.
The documentation of every property names its source in a note of the form "Model correspondence:{ body | standard | element }".

JSON DATA FORMAT MODEL

Request and answer bodies are JSON (RFC 4627). Each property of a document is followed by its documentation when the document is asked for with OPTIONS; GET answers carry the data alone. Property names are in UpperCamelCase and are matched without regard to letter case when a request body is read; properties a resource does not know are ignored. Times are given in ISO 8601 form.
  • OPTIONS with the request header "Documentation: Schema" answers the schema of a resource: a description, title, type and limits for every property.
  • OPTIONS with the request header "Documentation: Info" answers a text like this one for the resource.
  • OPTIONS without that header answers the schema in compact form.

PROTOCOLS

The service answers HTTP/1.1 on its HTTP port and HTTPS (TLS 1.2 or later) on its HTTPS port. Every request is authenticated with the scheme the service was started with: Basic, Digest, or a JSON Web Token obtained from /Signin/. Users with the administrator role may use every method; other users may read (GET, HEAD and OPTIONS).

HTTP CONDITIONALS

Every GET answer carries an "ETag" header: 32 hexadecimal characters computed over the exact bytes of the resource's document. It changes whenever the resource changes.
  • Conditional GET: send the tag in "If-None-Match". When the resource has not changed the answer is 304 Not Modified without a body, which saves traffic when polling.
  • Conditional PUT and DELETE: send the tag of the last GET in "If-Match". When the resource has changed since, the answer is 412 Precondition Failed and nothing is changed; when the header is missing, the answer is 428 Precondition Required. So no client overwrites a change it has not seen.

HTTP CROSS-ORIGIN RESOURCE SHARING (CORS)

Browser pages served from another origin may use the API. A request that carries an "Origin" header is answered with "Access-Control-Allow-Origin" set to that origin, with the request headers that are allowed and with the answer headers a page may read ("ETag" for reads, "Location" for changes). OPTIONS answers the allowed methods in "Access-Control-Allow-Methods", so a browser's preflight request needs no credentials and reveals no data.

HTTPS/SSL/TLS CONNECTIONS

At installation the service makes its own self-signed key pair and serves HTTPS with it at once. Clients then see a certificate that no authority vouches for, which is acceptable on a closed management network but not beyond it.
To replace it, make a key pair, have its certificate signed by your own root certificate authority, and upload the certificate and the key through the Files resource. The service checks the pair and restarts its HTTPS listener with it; clients that trust your root authority then connect without warnings.

REFERENCES

  • IETF RFC3986  Uniform Resource Identifier (URI): Generic Syntax
  • IETF RFC4627  The application/json Media Type for JavaScript Object Notation (JSON)
  • IETF RFC5988  Web Linking
  • IETF RFC6749  The OAuth 2.0 Authorization Framework
  • IETF RFC6901  JavaScript Object Notation (JSON) Pointer
  • IETF RFC6906  The 'profile' Link Relation Type
  • IETF RFC7230  HTTP/1.1: Message Syntax and Routing
  • IETF RFC7231  HTTP/1.1: Semantics and Content
  • IETF RFC7232  HTTP/1.1: Conditional Requests
  • IETF RFC7235  HTTP/1.1: Authentication
  • ISO 8601      Date and time format
  • DMTF CIM 2.50.0  Common Information Model schema
  • DMTF DSP0266 1.2.0  Redfish API
  • SNIA Swordfish 1.0.3  Scalable storage management API
)TEXT";

}  // namespace veltrane::schema
