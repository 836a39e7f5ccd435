// The PBX document and the files generated from it, against golden texts of one rich document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telephony/asterisk_config.hpp"

using namespace qiv::telephony;
using nlohmann::ordered_json;

namespace {

ordered_json rich_document() {
    auto doc = pbx_with_defaults(ordered_json::parse(R"J({
      "network": {"rtp_start": 30000, "rtp_end": 20000, "localnet": ["192.168.1.0/24", ""], "tcp_enabled": true,
                  "tcp_port": 5061, "force_rport": false},
      "extensions": [
        {"number": "101", "name": "Hall", "password": "cHcx", "voicemail": true, "vm_pin": "1234", "recording": true,
         "enabled": true},
        {"number": "102", "name": "Desk \"A\"; <x>,", "password": "", "codecs": ["alaw"], "context": "office",
         "max_contacts": 3, "direct_media": true, "enabled": true},
        {"number": "103", "name": "Off", "password": "cHcz", "enabled": false},
        {"number": "105", "name": "Gate", "password": "cHc1", "enabled": true},
        {"number": "10${SHELL(id)}", "name": "Bad", "enabled": true}
      ],
      "features": {
        "ring_groups": [{"number": "600", "name": "Sales", "members": ["101", "102"], "timeout": "x", "fallback": "101"},
                        {"number": "105", "members": ["101"]},
                        {"number": "601", "members": ["${SHELL(id)}"]}],
        "paging_groups": [{"number": "700", "members": ["101", "102"], "duplex": true}],
        "announcements": [{"number": "800", "name": "Welcome", "sound": "custom/welcome"},
                          {"number": "105", "sound": "x"}],
        "voicemail_enabled": false, "vm_retrieve_code": "*97", "echo_test_code": "*43",
        "custom_dialplan": "exten => 105,1,Playback(hello)\n same => n,Hangup()"
      },
      "ami": {"secret": "S3CRET"},
      "recording": {"path": "/var/rec//", "format": "wav"}
    })J"));
    return doc;
}

std::string file(const std::vector<std::pair<std::string, std::string>>& files, const std::string& name) {
    for (const auto& [n, t] : files)
        if (n == name) return t;
    return "(missing)";
}

const PbxApps kApps = {{"MixMonitor", true}, {"VoiceMail", true}, {"Playback", true},
                       {"Echo", true},       {"Page", true},      {"VoiceMailMain", true}};

TEST(AsteriskConfig, GeneratesTheFiveFilesOfARichDocument) {
    const auto files = pbx_generate(rich_document(), kApps);
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].first, "pjsip.conf");
    EXPECT_EQ(files[4].first, "manager.conf");
    EXPECT_EQ(file(files, "pjsip.conf"), R"(; ==== QIV MANAGED FILE — generated, do not edit by hand ====

[global]
type=global
user_agent=QIV-Console

[general]
maxcalls=10

[transport-udp]
type=transport
protocol=udp
bind=0.0.0.0:5060
local_net=192.168.1.0/24

[transport-tcp]
type=transport
protocol=tcp
bind=0.0.0.0:5061

[101]
type=endpoint
context=default
message_context=qiv-message
disallow=all
allow=g722,alaw,ulaw,h264,vp8
auth=101-auth
aors=101
direct_media=no
rewrite_contact=yes
rtp_symmetric=yes
callerid=Hall <101>
mailboxes=101@default

[101-auth]
type=auth
auth_type=userpass
username=101
password=pw1

[101]
type=aor
max_contacts=1
remove_existing=yes

[102]
type=endpoint
context=office
message_context=qiv-message
disallow=all
allow=alaw
auth=102-auth
aors=102
direct_media=yes
rewrite_contact=yes
rtp_symmetric=yes
callerid=Desk A x <102>

[102-auth]
type=auth
auth_type=userpass
username=102
password=

[102]
type=aor
max_contacts=3
remove_existing=yes

[105]
type=endpoint
context=default
message_context=qiv-message
disallow=all
allow=g722,alaw,ulaw,h264,vp8
auth=105-auth
aors=105
direct_media=no
rewrite_contact=yes
rtp_symmetric=yes
callerid=Gate <105>

[105-auth]
type=auth
auth_type=userpass
username=105
password=pw5

[105]
type=aor
max_contacts=1
remove_existing=yes

)");
    EXPECT_EQ(file(files, "extensions.conf"), R"(; ==== QIV MANAGED FILE — generated, do not edit by hand ====

[default]
exten => 101,1,MixMonitor(/var/rec/${STRFTIME(${EPOCH},,%Y%m%d-%H%M%S)}-${CALLERID(num)}-101.wav)
 same => n,Dial(PJSIP/101,30)
 same => n,VoiceMail(101@default,u)
 same => n,Hangup()
exten => 102,1,Dial(PJSIP/102,30)
 same => n,Hangup()

; ring group: Sales
exten => 600,1,Dial(PJSIP/101&PJSIP/102,30)
 same => n,Dial(PJSIP/101,30)
 same => n,Hangup()

; paging group: 700
exten => 700,1,Page(PJSIP/101&PJSIP/102,d)
 same => n,Hangup()

; announcement: Welcome
exten => 800,1,Answer()
 same => n,Playback(custom/welcome)
 same => n,Hangup()

exten => *43,1,Answer()
 same => n,Echo()
 same => n,Hangup()

; ==== دیالپلن سفارشی کاربر — این بخش دستنخورده حفظ میشود ====
exten => 105,1,Playback(hello)
 same => n,Hangup()

; ==== QIV text messaging (SIP MESSAGE) — generated ====
[qiv-message]
exten => 199,1,NoOp(QIV MSG ${MESSAGE(from)} -> ${EXTEN})
 same => n,Set(QIVFROM=${CUT(CUT(MESSAGE(from),@,1),:,2)})
 same => n,UserEvent(QivMessage,From: ${QIVFROM},To: ${EXTEN},Body64: ${BASE64_ENCODE(${MESSAGE(body)})},Epoch: ${EPOCH})
 same => n,Hangup()

exten => _X.,1,NoOp(QIV MSG ${MESSAGE(from)} -> ${EXTEN})
 same => n,Set(QIVFROM=${CUT(CUT(MESSAGE(from),@,1),:,2)})
 same => n,UserEvent(QivMessage,From: ${QIVFROM},To: ${EXTEN},Body64: ${BASE64_ENCODE(${MESSAGE(body)})},Epoch: ${EPOCH})
 same => n,MessageSend(pjsip:${EXTEN},${QIVFROM})
 same => n,NoOp(MESSAGE_SEND_STATUS=${MESSAGE_SEND_STATUS})
 same => n,Hangup()

)");
    // Voicemail off: no mailbox lines, though pjsip.conf keeps `mailboxes=`.
    EXPECT_EQ(file(files, "voicemail.conf"), R"(; ==== QIV MANAGED FILE — generated, do not edit by hand ====

[general]
format=wav49|gsm|wav
attach=no
maxmsg=100

[default]

)");
    EXPECT_EQ(file(files, "rtp.conf"), R"(; ==== QIV MANAGED FILE — generated, do not edit by hand ====
[general]
rtpstart=30000
rtpend=31000
)");
    EXPECT_EQ(file(files, "manager.conf"), R"(; ==== QIV MANAGED FILE — generated, do not edit by hand ====

[general]
enabled = yes
webenabled = no
bindaddr = 127.0.0.1
port = 5038
displayconnects = no
timestampevents = no

; Loopback only, and deliberately narrow: the console needs to hear
; UserEvent and to send MessageSend, nothing else.
[qivconsole]
secret = S3CRET
deny = 0.0.0.0/0.0.0.0
permit = 127.0.0.1/255.255.255.255
read = user
write = message
eventfilter = Event: UserEvent
writetimeout = 1000
)");
    for (const auto& [name, text] : files) EXPECT_EQ(text.find("SHELL"), std::string::npos) << name;
}

TEST(AsteriskConfig, PagingWithoutPageAndVoicemailOn) {
    auto doc = rich_document();
    doc["features"]["voicemail_enabled"] = true;
    PbxApps apps = kApps;
    apps["Page"] = false;
    const auto files = pbx_generate(doc, apps);
    const auto ext = file(files, "extensions.conf");
    EXPECT_NE(ext.find("; paging group: 700\n"
                       "exten => 700,1,Set(PJSIP_HEADER(add,Call-Info)=<sip:localhost>\\;answer-after=0)\n"
                       " same => n,Set(PJSIP_HEADER(add,Alert-Info)=Ring Answer)\n"
                       " same => n,Dial(PJSIP/101&PJSIP/102,30)\n"
                       " same => n,Hangup()\n\n"),
              std::string::npos)
        << ext;
    EXPECT_NE(ext.find("exten => *97,1,VoiceMailMain(${CALLERID(num)}@default)\n same => n,Hangup()\n"),
              std::string::npos);
    EXPECT_NE(file(files, "voicemail.conf").find("[default]\n101 => 1234,Hall\n\n"), std::string::npos)
        << file(files, "voicemail.conf");
    // Stopped PBX: no application counts, no recording, no voicemail step.
    const auto bare = file(pbx_generate(doc, {}), "extensions.conf");
    EXPECT_NE(bare.find("exten => 101,1,Dial(PJSIP/101,30)\n same => n,Hangup()\n"), std::string::npos)
        << bare;
}

TEST(AsteriskConfig, DefaultsFillOneLevelDeep) {
    const auto doc = pbx_with_defaults(ordered_json::parse(
        R"({"extensions": [], "network": {"udp_port": 5070, "extra": 1}, "features": {"ring_groups": [{"number": "1"}]}})"));
    EXPECT_EQ(doc["network"]["rtp_end"], 20000);
    EXPECT_EQ(doc["network"]["udp_port"], 5070);
    EXPECT_EQ(doc["network"]["extra"], 1);
    EXPECT_EQ(doc["messaging"]["console_extension"], "199");
    EXPECT_EQ(doc["features"]["ring_groups"].size(), 1u);
    EXPECT_EQ(doc["features"]["vm_retrieve_code"], "*97");
    const struct {
        ordered_json start, end;
        std::string want;
    } ranges[] = {{30000, 20000, "rtpstart=30000\nrtpend=31000\n"},
                  {0, 0, "rtpstart=10000\nrtpend=20000\n"},
                  {"x", 15000, "rtpstart=10000\nrtpend=20000\n"},
                  {12000, 13000, "rtpstart=12000\nrtpend=13000\n"}};
    for (const auto& r : ranges) {
        auto d = pbx_default_config();
        d["network"]["rtp_start"] = r.start;
        d["network"]["rtp_end"] = r.end;
        EXPECT_NE(file(pbx_generate(d, {}), "rtp.conf").find(r.want), std::string::npos)
            << r.start << " " << r.end;
    }
}

TEST(AsteriskConfig, ImportsHandWrittenFilesAndRegeneratesThem) {
    const auto doc =
        pbx_import(R"(
[transport-udp]
type=transport
bind=0.0.0.0:5070
[global]
type=global
force_rport=no
[101]
type=endpoint
callerid=Hall <101>
allow=alaw,ulaw ; two
auth=101-auth
direct_media=yes
[101-auth]
type=auth
password=s3cr=t
[101]
type=aor
max_contacts=4
[trunk]
type=registration
)",
                   "[default]\n; note\nexten => 101,1,Dial(PJSIP/101)\nexten => 9,1,Playback(x)   \n");
    EXPECT_EQ(doc["network"]["udp_port"], 5070);
    EXPECT_EQ(doc["network"]["force_rport"], false);
    ASSERT_EQ(doc["extensions"].size(), 1u);
    const auto& e = doc["extensions"][0];
    EXPECT_EQ(e["name"], "Hall <101>");
    EXPECT_EQ(decode_secret(e["password"].get<std::string>()), "s3cr=t");
    EXPECT_EQ(e["codecs"], ordered_json({"alaw", "ulaw"}));
    EXPECT_EQ(e["max_contacts"], 4);
    EXPECT_EQ(e["direct_media"], true);
    EXPECT_EQ(doc["features"]["custom_dialplan"], "exten => 9,1,Playback(x)");
    EXPECT_NE(file(pbx_generate(doc, {}), "pjsip.conf").find("\ncallerid=Hall 101 <101>\n"),
              std::string::npos);
    EXPECT_EQ(pbx_default_config(), pbx_import("", ""));
}

TEST(AsteriskConfig, RefusesValuesThatWouldReachTheFiles) {
    const struct {
        const char* patch;
        const char* field;
    } cases[] = {
        {R"({"extensions": [{"number": "10a"}]})", "number"},
        {R"({"extensions": [{"number": "101", "vm_pin": "12a"}]})", "vm_pin"},
        {R"({"extensions": [{"number": "101", "codecs": ["alaw", "mp3"]}]})", "codecs"},
        {R"({"extensions": [{"number": "101", "context": "a b"}]})", "context"},
        {R"J({"features": {"ring_groups": [{"number": "600", "members": ["${SHELL(id)}"]}]}})J", "members"},
        {R"({"features": {"ring_groups": [{"number": "600", "members": ["1"], "fallback": "x"}]}})",
         "fallback"},
        {R"({"features": {"ring_groups": [{"number": "600", "members": ["1"], "timeout": 1.5}]}})",
         "timeout"},
        {R"J({"features": {"announcements": [{"number": "800", "sound": "a,b)"}]}})J", "sound"},
        {R"({"features": {"echo_test_code": "*4a"}})", "echo_test_code"},
        {R"({"network": {"localnet": ["10.0.0.0/33"]}})", "localnet"},
        {R"({"network": {"external_media_address": "a b"}})", "external_media_address"},
        {R"({"network": {"udp_port": "5060\n[x]"}})", "udp_port"},
        {R"({"recording": {"path": "/var/../etc"}})", "path"},
        {R"J({"recording": {"format": "wav)"}})J", "format"},
        {R"({"network": {"localnet": ["10.0.0.0/8", "192.168.0.0/255.255.0.0"]},
            "features": {"ring_groups": [{"number": "600", "members": ["101"], "timeout": "20"}]}})",
         ""},
    };
    for (const auto& c : cases) {
        auto doc = pbx_default_config();
        doc.merge_patch(ordered_json::parse(c.patch));
        EXPECT_EQ(pbx_invalid_field(doc), c.field) << c.patch;
    }
}

TEST(AsteriskConfig, SecretsPasswordsAndManagerAccounts) {
    EXPECT_EQ(encode_secret(""), "");
    EXPECT_EQ(decode_secret(encode_secret("pä ss")), "pä ss");
    EXPECT_EQ(decode_secret("not base64!"), "not base64!");
    const auto secret = pbx_new_secret();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    const auto pw = pbx_random_password();
    EXPECT_EQ(pw.size(), 12u);
    EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    EXPECT_NE(pw, pbx_random_password());
    const std::string conf =
        "[general]\nsecret = no\n[qivconsole2]\nsecret=other\n[qivconsole]\n Secret = abc=d \n";
    EXPECT_EQ(secret_from_manager_conf_text(conf, "qivconsole"), "abc=d");
    EXPECT_EQ(secret_from_manager_conf_text(conf, "nobody"), "");
}

}  // namespace
