// Operating the installed system: the units -install writes for each
// program, the event log read back, pid files, the configuration check and
// zeladm's time forms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cfgcheck.h"
#include "common/fileutils.h"
#include "common/svcinstall.h"
#include "platform/accountsfile.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/pidfile.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/svcctl.h"
#include "tests/unit/testutil.h"
#include "tools/zeladm/logcmd.h"
#include "tools/zeladm/statuscmd.h"

namespace {

bool Has(const std::string &text, const std::string &line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

std::string UnitOf(const char *service) {
  ServiceWritablePaths paths{"/var/spool/zel", "/var/mailbox", "/var/log/zel", "/var/lib/zel"};
  const ServiceUnitProfile *p = FindServiceUnitProfile(service);
  std::string path = std::string("/usr/sbin/") + (p != nullptr ? p->UnitName : "zeltest");
  std::string text;
  EXPECT_TRUE(ServiceUnitText(BuildServiceUnitSpec(p, "Display", path, paths), text));
  return text;
}

TEST(ServiceUnits, EachProgramGetsWhatItNeedsAndNoMore) {
  const char *common[] = {
      "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
      "ProtectKernelTunables=yes", "ProtectControlGroups=yes",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
      "ExecReload=/bin/kill -HUP $MAINPID", "PartOf=zel.target", "WantedBy=multi-user.target"};
  for (const char *service : {"ZELRECV", "ZELDELIV", "ZELFETCH"}) {
    std::string text = UnitOf(service);
    for (const char *line : common) EXPECT_TRUE(Has(text, line)) << service << ": " << line;
  }
  std::string recv = UnitOf("ZELRECV");
  // Started as root, it becomes the account itself (AUTH's helpers stay root).
  EXPECT_EQ(recv.find("User="), std::string::npos);
  EXPECT_EQ(recv.find("AmbientCapabilities="), std::string::npos);
  EXPECT_TRUE(Has(recv, "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
                        "CAP_FOWNER CAP_NET_BIND_SERVICE CAP_SETGID CAP_SETUID"));
  EXPECT_TRUE(Has(recv, "ReadWritePaths=/var/spool/zel /var/log/zel /var/lib/zel"));

  std::string deliv = UnitOf("ZELDELIV");
  EXPECT_EQ(deliv.find("User="), std::string::npos);
  EXPECT_EQ(deliv.find("AmbientCapabilities="), std::string::npos);
  EXPECT_TRUE(Has(deliv, "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
                         "CAP_FOWNER CAP_SETGID CAP_SETUID"));
  EXPECT_TRUE(Has(deliv, "ReadWritePaths=/var/spool/zel /var/mailbox /var/log/zel /var/lib/zel"));

  std::string fetch = UnitOf("ZELFETCH");
  EXPECT_NE(fetch.find("CAP_NET_BIND_SERVICE"), std::string::npos);
  EXPECT_NE(fetch.find("CAP_SETUID"), std::string::npos);

  // A service outside the suite may do nothing privileged at all.
  std::string other = UnitOf("ZELTEST");
  EXPECT_TRUE(Has(other, "CapabilityBoundingSet=")) << other;
  EXPECT_EQ(other.find("PartOf="), std::string::npos);
}

TEST(ServiceUnits, RefuseWhatAUnitCannotCarry) {
  ServiceWritablePaths paths{"/srv/mail spool/100%", "", "/var/log/zel", "relative/state"};
  ServiceUnitSpec spec =
      BuildServiceUnitSpec(FindServiceUnitProfile("ZELRECV"), "R", "/usr/sbin/zelrecv", paths);
  std::string text;
  ASSERT_TRUE(ServiceUnitText(spec, text));
  // Quoted, "%" kept literal, and the relative path left out.
  EXPECT_TRUE(Has(text, "ReadWritePaths=\"/srv/mail spool/100%%\" /var/log/zel")) << text;

  struct Case {
    const char *what;
    void (*spoil)(ServiceUnitSpec &);
  };
  const Case cases[] = {
      {"user with a line break", [](ServiceUnitSpec &s) { s.User = "zel\nExecStartPre=/bin/sh"; }},
      {"user with a blank", [](ServiceUnitSpec &s) { s.User = "zel root"; }},
      {"capability", [](ServiceUnitSpec &s) { s.Capabilities = {"CAP_SYS_ADMIN ~"}; }},
      {"ambient capability", [](ServiceUnitSpec &s) { s.AmbientCapabilities = {"all"}; }},
      {"relative path", [](ServiceUnitSpec &s) { s.ReadWritePaths = {"var/spool"}; }},
      {"path with a line break", [](ServiceUnitSpec &s) { s.ReadWritePaths = {"/a\nUser=root"}; }},
      {"path with a quote", [](ServiceUnitSpec &s) { s.ReadWritePaths = {"/a\" /etc"}; }},
      {"target", [](ServiceUnitSpec &s) { s.Target = "zel.target\nUser=root"; }},
      {"origin", [](ServiceUnitSpec &s) { s.Origin = "two\nlines"; }},
  };
  for (const Case &c : cases) {
    ServiceUnitSpec bad = spec;
    c.spoil(bad);
    SetLastError(0);
    EXPECT_FALSE(ServiceUnitText(bad, text)) << c.what;
    EXPECT_EQ(GetLastError(), EINVAL) << c.what;
  }
}

TEST(ServiceUnits, MailboxRootOfTemplate) {
  const std::pair<const char *, const char *> cases[] = {
      {"/var/mailbox/%USERNAME%", "/var/mailbox"},
      {"/srv/mail/%USERNAME%/inbox", "/srv/mail"},
      {"%HOME%/Maildir", "/home"},
      {"/%USERNAME%", "/"},
      {"mailbox/%USERNAME%", "mailbox"},
      {"%USERNAME%", ""},
  };
  for (const auto &[tmpl, root] : cases) EXPECT_EQ(MailboxRootOfTemplate(tmpl), root) << tmpl;
}

// ---- The event log read back.

TEST(EventLog, LinesReadBackAsTheyWereWritten) {
  for (WORD type : {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE}) {
    std::string line = FormatEventLine("ZELRECV", type, 0xC00000C0, "A text\r\nof two lines.");
    EventLine e;
    ASSERT_TRUE(ParseEventLine(line, e)) << line;
    EXPECT_EQ(e.Source, "ZELRECV");
    EXPECT_EQ(e.Type, type);
    EXPECT_EQ(e.Id, 0xC00000C0u);
    EXPECT_EQ(e.Text, "A text of two lines.");
    EXPECT_LE(std::llabs(e.Epoch - static_cast<long long>(time(nullptr))), 5);
  }
  EXPECT_STREQ(JournalPriorityPrefix(EVENTLOG_ERROR_TYPE), "<3>");
  EXPECT_STREQ(JournalPriorityPrefix(EVENTLOG_WARNING_TYPE), "<4>");
  EXPECT_STREQ(JournalPriorityPrefix(EVENTLOG_INFORMATION_TYPE), "<6>");

  EventLine e;
  ASSERT_TRUE(ParseEventLine("2026-12-07T08:30:00+0100 ZELRECV WARNING 34 0xC0000022", e));
  EXPECT_EQ(e.Epoch, 1796628600LL);  // 07:30 UTC
  EXPECT_EQ(e.Text, "");
  const char *bad[] = {
      "",
      "2026-12-07T08:30:00 ZELRECV WARNING 34 0xC0000022 no zone",
      "2026-13-07T08:30:00+0100 ZELRECV WARNING 34 0xC0000022 month 13",
      "2026-12-07T08:30:00+0100 ZELRECV NOTICE 34 0xC0000022 unknown type",
      "2026-12-07T08:30:00+0100 ZELRECV WARNING 35 0xC0000022 number and identifier differ",
      "2026-12-07T08:30:00+0100 ZELRECV WARNING 34 0xC00000220 long identifier",
      "2026-12-07T08:30:00+0100  WARNING 34 0xC0000022 no source",
  };
  for (const char *line : bad) EXPECT_FALSE(ParseEventLine(line, e)) << line;
  std::string huge = "2026-12-07T08:30:00+0100 ZELRECV WARNING 34 0xC0000022 ";
  huge.append(kMaxEventLine, 'x');
  EXPECT_FALSE(ParseEventLine(huge, e));
}

// ---- Pid files.

TEST(PidFile, ARunningServiceIsOneThatHoldsItsFile) {
  ServicePresence p;
  ASSERT_TRUE(QueryServicePresence("ZELOPS", p));
  EXPECT_FALSE(p.Running);
  // A dead service's file: nobody holds it, whatever it says.
  ASSERT_TRUE(CreateDirectoryRecursively(PidFileDirectory()));
  ASSERT_TRUE(CreateFileWithText(ServicePidFilePath("ZELSTALE"), "1 1\n", 0644) ||
              GetLastError() == ERROR_FILE_EXISTS);
  ASSERT_TRUE(QueryServicePresence("ZELSTALE", p));
  EXPECT_FALSE(p.Running);

  ASSERT_TRUE(AnnounceServiceRunning("ZELOPS"));
  ASSERT_TRUE(AnnounceServiceRunning("ZELOPS"));  // again: the same holder
  ASSERT_TRUE(QueryServicePresence("ZELOPS", p));
  EXPECT_TRUE(p.Running);
  EXPECT_EQ(p.Pid, static_cast<long>(getpid()));
  EXPECT_LE(std::llabs(p.StartedAt - static_cast<long long>(time(nullptr))), 5);
}

namespace {
int g_HupPipe = -1;
void OnHup(int) { (void)!write(g_HupPipe, "H", 1); }

// One byte from fd within a bounded wait, or 0.
char ByteWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1 ? c : 0;
}
}  // namespace

TEST(PidFile, ReloadSignalsOnlyTheProcessThatHoldsTheFile) {
  ASSERT_TRUE(CreateDirectoryRecursively(PidFileDirectory()));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a service: holds its file, reports each SIGHUP
    g_HupPipe = ends[1];
    signal(SIGHUP, OnHup);
    if (!AnnounceServiceRunning("ZELHUP")) _exit(1);
    (void)!write(ends[1], "R", 1);
    for (int i = 0; i < 100; ++i) usleep(100000);
    _exit(0);
  }
  ASSERT_EQ(ByteWithin(ends[0], 10000), 'R');
  bool running = false;
  long pid = 0;
  ASSERT_TRUE(ReloadRunningService("ZELHUP", running, pid));
  EXPECT_TRUE(running);
  EXPECT_EQ(pid, static_cast<long>(child));
  EXPECT_EQ(ByteWithin(ends[0], 10000), 'H');

  // Once it ended, its file names a pid nobody holds the file for; a live
  // process under that number (this one, here) gets no signal.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // (SIGHUP's default action would end this test.)
  ASSERT_TRUE(DeleteFile(ServicePidFilePath("ZELHUP")));
  ASSERT_TRUE(CreateFileWithText(ServicePidFilePath("ZELHUP"),
                                 std::to_string(getpid()) + " 1\n", 0644));
  ASSERT_TRUE(ReloadRunningService("ZELHUP", running, pid));
  EXPECT_FALSE(running);
  close(ends[0]);
  close(ends[1]);
}

// ---- The configuration check.

class ConfigCheck : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char *key : {"Software\\TALVO\\ZEL", "SYSTEM\\CurrentControlSet\\Services\\ZELRECV",
                            "SYSTEM\\CurrentControlSet\\Services\\ZELFETCH"})
      RegDeleteTree(HKEY_LOCAL_MACHINE, key);
    DeleteFile(AccountsFilePath());
  }

  static void Set(const char *key, const char *name, DWORD type, const std::string &data) {
    RegKey k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, k.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k.get(), name, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  static void SetDword(const char *key, const char *name, DWORD v) {
    Set(key, name, REG_DWORD, std::string(reinterpret_cast<char *>(&v), sizeof v));
  }

  // "E text" or "W text" for each finding. The thorough check of ZELRECV
  // alone asks no name server.
  static std::vector<std::string> Findings(const char *service, bool thorough = false) {
    ConfigCheckOptions o;
    o.Service = service;
    o.Thorough = thorough;
    std::vector<std::string> out;
    for (const ConfigFinding &f : CheckConfiguration(o))
      out.push_back((f.Severity == EVENTLOG_ERROR_TYPE ? "E " : "W ") + f.Text);
    return out;
  }
};

constexpr const char *kSuite = "Software\\TALVO\\ZEL";
constexpr const char *kRecv = "SYSTEM\\CurrentControlSet\\Services\\ZELRECV\\Parameters";
constexpr const char *kFetch = "SYSTEM\\CurrentControlSet\\Services\\ZELFETCH\\Parameters";

TEST_F(ConfigCheck, FindsWhatTheServicesWouldMisread) {
  SetDword(kRecv, "PortNo", 70000);
  Set(kRecv, "Timeout", REG_SZ, std::string("600\0", 4));
  Set(kRecv, "RelayClients", REG_MULTI_SZ, std::string("127.0.0.0/8\0" "10.0.0.1/8\0\0", 24));
  SetDword(kRecv, "PortN", 25);
  Set(kSuite, "MailInBoxDir", REG_SZ, std::string("/var/mail/all\0", 14));
  Set(kSuite, "ServiceAccount", REG_SZ, std::string("Mail Man\0", 9));
  SetDword(kFetch, "PortNo", 110);
  std::vector<std::string> expected = {
      "E ZEL MailInBoxDir: \"/var/mail/all\" names no %USERNAME% and does not start with %HOME%: "
      "every user would share one mailbox",
      "E ZEL ServiceAccount: \"Mail Man\" is not an account name (lower-case letters, digits, "
      "\"_\", \"-\")",
      "E ZELRECV PortNo: 70000 is not a port number (1 to 65535, 0 for the standard port)",
      "E ZELRECV Timeout: has the wrong type; it must be a REG_DWORD",
      "W ZELRECV PortN: no service reads this value; is the name misspelt?",
  };
  std::vector<std::string> got = Findings("ZELRECV");
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // The receiver reports the entries it ignores itself; the administrator's
  // check names them too.
  got = Findings("ZELRECV", true);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "E ZELRECV RelayClients: the entry \"10.0.0.1/8\" is not a network (like "
                      "192.0.2.0/24); it is ignored"),
            got.end());
  // The POP3 server's own check is not about the receiver's settings (but
  // its front runs as the service account too).
  std::vector<std::string> fetch = Findings("ZELFETCH");
  std::sort(fetch.begin(), fetch.end());
  ASSERT_EQ(fetch.size(), 2u);
  EXPECT_NE(fetch[0].find("MailInBoxDir"), std::string::npos);
  EXPECT_NE(fetch[1].find("ServiceAccount"), std::string::npos);
}

TEST_F(ConfigCheck, VirtualMailAccountIsAnUnprivilegedAccount) {
  const std::string waits = "; mail for users without a host account waits in the queue";
  const std::pair<const char *, std::string> cases[] = {
      {"nobody", ""},
      {"root", "E ZEL VirtualMailAccount: the account \"root\" is root's" + waits},
      {"zel-no-such-account", "W ZEL VirtualMailAccount: the account \"zel-no-such-account\" "
                              "does not exist (\"zeldeliv -install\" creates it)" + waits},
      {"", "W ZEL VirtualMailAccount: no account is named" + waits},
  };
  for (const auto &[name, finding] : cases) {
    Set(kSuite, "VirtualMailAccount", REG_SZ, std::string(name) + '\0');
    std::vector<std::string> got = Findings("ZELDELIV");
    EXPECT_EQ(got, finding.empty() ? std::vector<std::string>{} : std::vector<std::string>{finding})
        << name;
  }
}

TEST_F(ConfigCheck, FilesTheServicesWouldFailToRead) {
  std::string cert = ZelPath("/cert.pem"), key = ZelPath("/key.pem");
  DeleteFile(cert);
  DeleteFile(key);
  ASSERT_TRUE(CreateFileWithText(key, "not a key\n", 0600));
  Set(kSuite, "TlsCertificateFile", REG_SZ, cert + '\0');
  Set(kSuite, "TlsKeyFile", REG_SZ, key + '\0');
  ASSERT_TRUE(CreateDirectory(ZelPath("/etc")) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectory(ZelPath("/etc/zel")) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateFileWithText(AccountsFilePath(), "computer:HOST\nbogus line\n", 0600));
  std::vector<std::string> got = Findings(nullptr);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].rfind("E ZEL TlsCertificateFile: cannot read \"" + cert + "\": ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "E ZEL TlsKeyFile: \"" + key + "\" holds no PEM text (\"-----BEGIN ...\")");
  EXPECT_EQ(got[2].rfind("E accounts file: ", 0), 0u) << got[2];

  // The receiver loads the pair as its account, which cannot read a
  // 0600 file of another owner.
  Set(kSuite, "ServiceAccount", REG_SZ, std::string("nobody\0", 7));
  got = Findings("ZELRECV", true);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "E ZELRECV: the service account \"nobody\" cannot read \"" + key +
                          "\"; give the file to its group (chgrp, mode 0640)"),
            got.end())
      << ::testing::PrintToString(got);
  // So does the delivery agent's remote process with its CA file.
  std::string ca = ZelPath("/ca.pem");
  ASSERT_TRUE(CreateFileWithText(ca, "-----BEGIN CERTIFICATE-----\n", 0600));
  Set(kSuite, "GatewayCaFile", REG_SZ, ca + '\0');
  got = Findings(nullptr, true);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "E ZELDELIV: the service account \"nobody\" cannot read \"" + ca +
                          "\"; give the file to its group (chgrp, mode 0640)"),
            got.end())
      << ::testing::PrintToString(got);

  DeleteFile(key);
  ASSERT_TRUE(CreateFileWithText(key, "-----BEGIN PRIVATE KEY-----\n", 0644));
  got = Findings("ZELFETCH");
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "W ZEL TlsKeyFile: the key file \"" + key + "\" can be read by every user"),
            got.end())
      << ::testing::PrintToString(got);
}

TEST_F(ConfigCheck, RelayPasswordFileIsRootsAlone) {
  const std::string path = ZelPath("/relay.password");
  const std::string shown = "\"" + path + "\"";
  Set(kSuite, "GatewayPasswordFile", REG_SZ, path + '\0');
  DeleteFile(path);
  std::vector<std::string> got = Findings("ZELDELIV");
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].rfind("E ZEL GatewayPasswordFile: cannot read " + shown + ": ", 0), 0u);
  ASSERT_TRUE(CreateFileWithText(path, "pw\n", 0640));
  got = Findings("ZELDELIV");
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "E ZEL GatewayPasswordFile: " + shown + " must be root's alone (chown root " +
                        path + "; chmod 600 " + path + "): others could read the password");
  DeleteFile(path);
  ASSERT_TRUE(CreateFileWithText(path, "pw\n", 0600));
  EXPECT_EQ(Findings("ZELDELIV"), std::vector<std::string>{});
}

// ---- zeladm's forms of time.

TEST(ZeladmTime, SinceTakesDatesAndSpans) {
  const long long now = 1796628600;
  long long since = 0;
  ASSERT_TRUE(ParseSinceTime("2h", now, since));
  EXPECT_EQ(since, now - 7200);
  ASSERT_TRUE(ParseSinceTime("7d", now, since));
  EXPECT_EQ(since, now - 7 * 86400);
  ASSERT_TRUE(ParseSinceTime("2026-12-07", now, since));
  ASSERT_TRUE(ParseSinceTime("2026-12-07T08:30", now, since));
  long long withSeconds = 0;
  ASSERT_TRUE(ParseSinceTime("2026-12-07T08:30:15", now, withSeconds));
  EXPECT_EQ(withSeconds, since + 15);
  for (const char *bad : {"", "h", "2w", "-2h", "2026-12-7", "2026-12-07T8:30", "2026-12-07T08:30x",
                          "9999999999h", "2026-02-07T24:00"})
    EXPECT_FALSE(ParseSinceTime(bad, now, since)) << bad;
  EXPECT_EQ(AdmDurationText(12), "12s");
  EXPECT_EQ(AdmDurationText(250), "4m 10s");
  EXPECT_EQ(AdmDurationText(7500), "2h 05m");
  EXPECT_EQ(AdmDurationText(3 * 86400 + 4 * 3600 + 59), "3d 04h");
}

}  // namespace
