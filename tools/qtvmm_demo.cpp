// qtvmm_demo.cpp - loads the driver into the reference host and takes one channel through its
// first steps: open, info, query, poll, a property query, a stream created, acknowledged and
// stopped, close. Each step is printed with its status code and the code's name, each message
// the driver sends is printed decoded.
//
//   qtvmm-demo [--library PATH]
//
// Exit status: 0 when every step succeeded, 1 otherwise, 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/message_catalogue.h"
#include "host/reference_host.h"
#include "host/wire_codec.h"

namespace {

#ifndef QTVMM_VERSION
// Used when the build defines no version of its own. The value has to be a quoted string literal,
// because kVersion joins it to the program name by literal concatenation.
#define QTVMM_VERSION "0.0.0"
#endif
const char kVersion[] = "qtvmm-demo " QTVMM_VERSION;

// Raised by Step, by PollAndShow for a packet that does not decode, and by the checks that print
// their own result line. One fault can count twice: an undecodable properties reply counts there
// and again as "not answered". It is not reset, and Run derives the exit status from it.
int g_failures = 0;

// Prints one step: "<what>: <status> <NAME>[, <detail>]"; |ok| says whether it went as expected.
void Step(const std::string &what, uint32_t status, bool ok, const std::string &detail = "") {
    // With an empty detail the comma goes too, so a line ends right after the status name.
    std::printf("%s: %u %s%s%s%s\n", what.c_str(), static_cast<unsigned>(status),
                qtvwire::StatusName(status).c_str(), detail.empty() ? "" : ", ", detail.c_str(),
                ok ? "" : "  [FAILED]");
    // The caller judges success, not the status value: a poll is as expected when it returns
    // STATUS_NO_DATA, most other steps when they return STATUS_OK.
    if (!ok) ++g_failures;
}

// Only prints. A caller whose line says [FAILED] must raise g_failures itself.
void Note(const std::string &line) { std::printf("  %s\n", line.c_str()); }

// Pads to eight digits, so 0x1F prints as 0x0000001F; those ten characters and the terminator fit
// the buffer.
std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

std::string Key(uint32_t groupId, uint32_t streamId) {
    return "(" + std::to_string(groupId) + ", " + std::to_string(streamId) + ")";
}

// Every message gets its command name and length; the switch adds the fields that matter for the
// commands it knows, and others keep just the common part.
std::string Describe(const qtvwire::ClientMessage &m) {
    std::string text = std::string("<- ") + qtvwire::CommandName(m.command, false) + " " +
                       std::to_string(m.length) + " bytes";
    switch (m.command) {
    case MSG_PROPERTIES_REPLY:
        text += ":";
        if (m.properties.empty()) text += " no items";
        // properties and propertyHasValue run in parallel by index. With tag 0 holding 5 and tag 1
        // without a value, the text reads ": tag 0 = 5, tag 1".
        for (size_t i = 0; i < m.properties.size(); ++i) {
            text += (i ? ", tag " : " tag ") + std::to_string(m.properties[i].first);
            if (m.propertyHasValue[i]) text += " = " + std::to_string(m.properties[i].second);
        }
        break;
    case MSG_STREAM_ACK:
        text += ": stream " + Key(m.groupId, m.streamId) + ", " + qtvwire::ResultName(m.result) +
                ", window " + std::to_string(m.window);
        break;
    case MSG_STREAM_STATUS:
        text += ": stream " + Key(m.groupId, m.streamId) + ", " + qtvwire::ResultName(m.result);
        break;
    case MSG_FLOW_LEVEL:
        text += ": stream " + Key(m.groupId, m.streamId) + ", amount " + std::to_string(m.amount);
        break;
    case MSG_FLOW_PROGRESS:
        text += ": stream " + Key(m.groupId, m.streamId) + ", value " + std::to_string(m.value);
        break;
    case MSG_SAMPLE_DATA:
        // For a continuation only the bytes in this packet are told, with no stream key.
        if (m.continuation) {
            text += ": continued, " + std::to_string(m.data.size()) + " data bytes";
        } else {
            // The size here comes from the descriptor's last word, not from the bytes this packet
            // carries.
            text += ": stream " + Key(m.groupId, m.streamId) + ", " +
                    std::to_string(m.descriptor[7]) + " data bytes";
        }
        break;
    default: break;
    }
    return text;
}

// Polls the outbound queue empty; prints the poll and every message sent. Returns the messages.
std::vector<qtvwire::ClientMessage> PollAndShow(qtvhost::ReferenceHost &host) {
    // Polling comes first, since the packets taken next are the ones it made the driver send.
    // STATUS_NO_DATA at the end means the queue was emptied, so that is the expected result.
    uint32_t status = host.PollAll();
    std::vector<qtvwire::Bytes> packets = host.Transport().TakePackets();
    Step("poll", status, status == STATUS_NO_DATA,
         std::to_string(packets.size()) + (packets.size() == 1 ? " message" : " messages"));
    std::vector<qtvwire::ClientMessage> messages;
    for (const qtvwire::Bytes &packet : packets) {
        qtvwire::ClientMessage m;
        std::string error;
        // A packet that does not decode is counted and left out of the returned list, so a later
        // Find cannot see it.
        if (!qtvwire::DecodeClientPacket(packet, &m, &error)) {
            Note("<- malformed packet: " + error + "  [FAILED]");
            ++g_failures;
            continue;
        }
        Note(Describe(m));
        messages.push_back(m);
    }
    return messages;
}

// Gives the first message with that command, or nullptr. The pointer goes into the caller's
// vector, so the vector must stay alive and unchanged while it is used.
const qtvwire::ClientMessage *Find(const std::vector<qtvwire::ClientMessage> &messages,
                                   uint8_t command) {
    for (const qtvwire::ClientMessage &m : messages) {
        if (m.command == command) return &m;
    }
    return nullptr;
}

void Usage(FILE *out) {
    std::fprintf(out,
                 "usage: qtvmm-demo [--library PATH]\n"
                 "\n"
                 "Loads the driver into the reference host, opens the channel, asks for its\n"
                 "info and its reported code, polls, queries the media engine's properties,\n"
                 "creates and stops a stream, and closes. Each step is printed with its status.\n"
                 "\n"
                 "  --library PATH  the driver library (default: %s)\n"
                 "  --help          this text\n"
                 "  --version       the program's version\n"
                 "\n"
                 "Exit status: 0 when every step succeeded, 1 when one did not, 2 for a bad\n"
                 "command line.\n",
                 qtvhost::ReferenceHost::DefaultLibraryPath().c_str());
}

// Delivering the query only shows that the driver took it; the answer is looked for among the
// messages polled afterwards.
void PropertyStep(qtvhost::ReferenceHost &host) {
    std::vector<qtvwire::Item> items = {qtvwire::U32Item(0, 0), qtvwire::U32Item(1, 0),
                                        qtvwire::U32Item(2, 0)};
    uint32_t status =
        host.Deliver(qtvwire::Packet(CMD_QUERY_PROPERTIES, qtvwire::PropertyList(items)));
    Step("send QueryProperties, tags 0 1 2", status, status == STATUS_OK);
    std::vector<qtvwire::ClientMessage> messages = PollAndShow(host);
    const qtvwire::ClientMessage *reply = Find(messages, MSG_PROPERTIES_REPLY);
    // Judged by the number of items alone: a reply with three items passes whatever their tags,
    // and even if they carry no values.
    bool answered = reply && reply->properties.size() == 3;
    std::printf("property query %s\n", answered ? "answered" : "not answered  [FAILED]");
    if (!answered) ++g_failures;
}

// Takes one stream from creation to stop, checking both sides: the calls the engine recorded and
// the messages sent back. A failed check is counted and the steps go on.
void StreamSteps(qtvhost::ReferenceHost &host) {
    const uint32_t groupId = 1, streamId = 1, bufferSize = 65536;
    qtvwire::MediaType type;
    type.guids[0].data1 = 0x73647561;  // arbitrary identifiers
    type.guids[1].data1 = 0x00000001;
    type.fields[0] = 1;
    type.format = qtvwire::Bytes(18, 0);
    qtvwire::Item media;
    media.tag = SETUP_TAG_MEDIA_TYPE;
    media.value = qtvwire::EncodeMediaType(type);
    uint32_t status = host.Deliver(qtvwire::Packet(
        CMD_CREATE_STREAM, qtvwire::StreamSetup(groupId, streamId, bufferSize, {media})));
    Step("send CreateStream " + Key(groupId, streamId) + ", buffer " + std::to_string(bufferSize),
         status, status == STATUS_OK);
    std::vector<qtvhost::EngineCall> creates =
        host.Engine().CallsOf(qtvhost::EngineCall::StreamOperation);
    // The emptiness test must come before back(), which is undefined on an empty vector. Only the
    // latest stream operation is looked at, so the create has to be the last one recorded.
    bool created = !creates.empty() && creates.back().operation == MMA_OPERATION_CREATE &&
                   creates.back().hadSetupRecord;
    Note(std::string("engine: ") +
         (created ? "create received with its setup record" : "no create received  [FAILED]"));
    if (!created) ++g_failures;

    std::vector<qtvwire::ClientMessage> messages = PollAndShow(host);
    const qtvwire::ClientMessage *ack = Find(messages, MSG_STREAM_ACK);
    // Find returns the first acknowledgement only, so that one must carry this stream's key and
    // S_OK.
    bool acknowledged =
        ack && ack->groupId == groupId && ack->streamId == streamId && ack->result == S_OK;
    std::printf("stream %s %s\n", Key(groupId, streamId).c_str(),
                acknowledged ? "created and acknowledged through callback 6"
                             : "not acknowledged  [FAILED]");
    if (!acknowledged) ++g_failures;

    // Forgets the calls recorded during creation, so that a stop found below can only come from
    // the StopStream packet.
    host.Engine().ClearCalls();
    status = host.Deliver(qtvwire::Packet(CMD_STOP_STREAM, qtvwire::StopStream(groupId, streamId)));
    Step("send StopStream " + Key(groupId, streamId), status, status == STATUS_OK);
    bool stopped = false;
    for (const qtvhost::EngineCall &call :
         host.Engine().CallsOf(qtvhost::EngineCall::StreamOperation)) {
        if (call.operation == MMA_OPERATION_STOP && call.groupId == groupId &&
            call.streamId == streamId) {
            stopped = true;
        }
    }
    std::printf("stream %s %s\n", Key(groupId, streamId).c_str(),
                stopped ? "stopped" : "not stopped  [FAILED]");
    if (!stopped) ++g_failures;
    // Shows what the stop made the driver send. No particular message is required, but the poll's
    // status and undecodable packets still count.
    PollAndShow(host);
}

// Only a failed load or open ends the run early, as the remaining steps need both; these paths
// return 1 without the closing summary. Later failures are counted and the run continues to close
// and unload.
int Run(const std::string &library) {
    qtvhost::ReferenceHost host;
    std::string error;
    bool loaded = host.LoadDriver(library, &error);
    // LoadDriver returns a bool, so a status is chosen to match it for the printed line.
    Step("load " + library, loaded ? STATUS_OK : STATUS_FAILED, loaded, error);
    if (!loaded) return 1;

    uint16_t recordSize = 0;
    uint32_t status = host.OpenChannel(&recordSize);
    Step("open", status, status == STATUS_OK,
         "record size " + std::to_string(recordSize) + ", channel mask " +
             Hex32(host.Instance().channelMask));
    if (status != STATUS_OK) {
        host.UnloadDriver();
        return 1;
    }

    DriverInfoRecord info;
    // Zeroed so that a field the driver leaves unwritten prints as 0, not as stack garbage.
    std::memset(&info, 0, sizeof info);
    InfoRequest infoRequest;
    std::memset(&infoRequest, 0, sizeof infoRequest);
    infoRequest.buffer = &info;
    infoRequest.length = DRIVER_INFO_RECORD_SIZE;
    recordSize = 0;
    status = host.Info(&infoRequest, &recordSize);
    Step("info", status, status == STATUS_OK,
         "frame limit " + std::to_string(info.frameLimit) + ", channel mask " +
             Hex32(info.channelMask) + ", record length " + std::to_string(info.length));

    ReportedCodeRecord reported;
    // Filled with ones instead of zeros, so that a code the driver never wrote does not look like
    // a reported 0.
    std::memset(&reported, 0xFF, sizeof reported);
    InformationRequest query;
    std::memset(&query, 0, sizeof query);
    query.infoClass = 0;
    query.buffer = &reported;
    query.bufferLength = REPORTED_CODE_RECORD_SIZE;
    recordSize = 0;
    status = host.QueryInformation(&query, &recordSize);
    Step("query class 0", status, status == STATUS_OK,
         "reported code " + std::to_string(reported.reportedCode) + ", returned length " +
             std::to_string(query.returnedLength));

    // Nothing has been delivered on the channel yet, so the queue is expected to be empty.
    status = host.Poll();
    Step("poll", status, status == STATUS_NO_DATA);

    PropertyStep(host);
    StreamSteps(host);

    status = host.CloseChannel();
    Step("close", status, status == STATUS_OK);
    host.UnloadDriver();
    std::printf("unload: done\n");

    if (g_failures == 0) {
        std::printf("every step succeeded\n");
        return 0;
    }
    std::printf("%d step%s failed\n", g_failures, g_failures == 1 ? "" : "s");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string library = qtvhost::ReferenceHost::DefaultLibraryPath();
    // Arguments act in order: --help before a bad argument exits with 0, after it the program has
    // already ended with 2. Of several --library options the last wins.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s\n", kVersion);
            return 0;
        }
        if (arg == "--library") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qtvmm-demo: option '--library' needs a PATH\n");
                std::fprintf(stderr, "Run with --help for more information.\n");
                return 2;
            }
            // The next argument is taken as the path whatever it looks like, so "--library --help"
            // names a library called "--help".
            library = argv[++i];
        } else if (arg.compare(0, 10, "--library=") == 0) {
            // Ten is the length of "--library=", so "--library=a.so" gives "a.so"; with nothing
            // after the sign the path is empty and goes to Run as it is.
            library = arg.substr(10);
        } else {
            std::fprintf(stderr, "qtvmm-demo: unknown %s '%s'\n",
                         arg.compare(0, 1, "-") == 0 ? "option" : "argument", argv[i]);
            std::fprintf(stderr, "Run with --help for more information.\n");
            return 2;
        }
    }
    return Run(library);
}
