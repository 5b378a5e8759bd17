// The settings file and the base server component: the INI file, the
// component configuration's value rules, loading and saving the linked
// components, switching them together, and the atomic write under faults.
#include "foundation/hex.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/reader_writer.h"
#include "server/qrBaseServerComp.h"
#include "server/qrServerManager.h"
#include "server/settings/ini_file.h"
#include "server/settings/qrConfigSettings.h"
#include "server/settings/qrExeConst.h"
#include "server_world.h"
#include "storage/simulated_file_system.h"
#include "tests/support/scoped_env.h"
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qr::server_test {
namespace {

// Checks settings from the text upwards: the INI parser and writer, the value rules of one
// component's section, then the server manager that loads, saves and switches the components
// linked to an engine. The manager tests use a real engine with probe components that can be told
// to fail, and compare their states and counters with the file's text. The fixture points the
// configuration folder into its temporary directory before it makes a manager, because making one
// reads the default file. The last test swaps in a simulated file system and interrupts a save at
// each operation in turn.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream closes on return, so the bytes are in place before the
// caller loads the file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

using test::ScopedEnv;

// --- the INI file ---------------------------------------------------------------------------

TEST(IniFile, ReadsLfAndCrlfMatchesWithoutCaseAndKeepsWhatItCannotRead) {
  TqrIniFile ini;
  ini.SetText(
      "; leading comment\r\n"
      "[Engine]\r\n"
      "  Name = Value with blanks  \r\n"
      "Path=/a=b;c\n"
      "no equals sign here\n"
      "[engine]\n"
      "name=second\n"
      "Extra=1\n"
      "[Other]\n"
      "K=\n");
  // Blanks around the key are dropped, but the value is everything after the first equals sign,
  // including its leading and trailing blanks. Only the line ending, LF or CRLF, is cut off. The
  // later "name=second" does not win.
  EXPECT_EQ(ini.ReadString("ENGINE", "name", "d"), " Value with blanks  ");
  // Only the first equals sign splits the line, and a semicolon inside a value does not start a
  // comment.
  EXPECT_EQ(ini.ReadString("engine", "PATH", "d"), "/a=b;c");
  EXPECT_EQ(ini.ReadString("Engine", "extra", "d"), "1");  // the second [engine] continues the first
  // A key that is present with nothing after the equals sign gives an empty string; the default is
  // for missing keys only.
  EXPECT_EQ(ini.ReadString("Other", "K", "d"), "");
  EXPECT_EQ(ini.ReadString("Other", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Missing", "K", "d"), "d");
  EXPECT_TRUE(ini.ValueExists("other", "k"));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Engine", "Other"}));
  // Each key is listed once, although the duplicate "name" line stays in the text.
  EXPECT_EQ(ini.ReadSection("Engine"), (std::vector<std::string>{"Name", "Path", "Extra"}));
  // Written with LF; the comment, the odd line and the duplicate survive.
  const std::string text = ini.GetText();
  EXPECT_EQ(text,
            "; leading comment\n\n"
            "[Engine]\nName= Value with blanks  \nPath=/a=b;c\nno equals sign here\nname=second\nExtra=1\n\n"
            "[Other]\nK=\n\n");
  TqrIniFile again;
  // Rewriting adds blank lines between the sections, so a second pass must not add more.
  again.SetText(text);
  EXPECT_EQ(again.GetText(), text);
}

TEST(IniFile, WritesReplaceTheFirstKeyAndNewSectionsGoLast) {
  TqrIniFile ini;
  ini.SetText("[A]\nk=1\nK=2\n[B]\nx=y\n");
  // "K" matches the earlier "k", so that line changes and keeps its stored spelling. "K=2" stays,
  // but a read gives the first match and so never reaches it.
  ini.WriteString("a", "K", "new");
  ini.WriteString("C", "z", "3");
  // Section C already exists by now, yet "w" goes to the end of B and not to the end of the file.
  ini.WriteString("B", "w", "4");
  EXPECT_EQ(ini.GetText(), "[A]\nk=new\nK=2\n\n[B]\nx=y\nw=4\n\n[C]\nz=3\n\n");
  ini.EraseSection("b");
  EXPECT_FALSE(ini.SectionExists("B"));
  EXPECT_EQ(ini.ReadString("C", "Z", ""), "3");
  EXPECT_EQ(ini.GetText(), "[A]\nk=new\nK=2\n\n[C]\nz=3\n\n");
}

// Nothing stored may change the file's line structure.
TEST(IniFile, RefusesNamesAndValuesThatWouldBreakTheLines) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each case would read back as something else. A line break starts a new line, "K=J" would split
  // at its equals sign, "[K" would look like a section header and ";K" like a comment, the blank
  // of " K" would be trimmed, and "S]" would close its header early.
  const Case cases[] = {
      {"S", "K", "a\nb"}, {"S", "K", "a\r"},   {"S", "K=J", "v"}, {"S", "", "v"},  {"S", "[K", "v"},
      {"S", ";K", "v"},   {"S", " K", "v"},    {"S]", "K", "v"},  {"S\n", "K", "v"}, {"S", "K\n", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
    TqrIniFile ini;
    ini.SetText("[S]\nK=old\n");
    try {
      ini.WriteString(c.section, c.key, c.value);
      ADD_FAILURE() << "stored";
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter);
    }
    // A refused write must leave the old value and make no new section; the extra newline is only
    // the blank line that ends a section.
    EXPECT_EQ(ini.GetText(), "[S]\nK=old\n\n");
  }
}

// Random bytes, long lines and NULs: parsing never fails, and what it writes
// parses to the same content.
TEST(IniFile, FuzzedTextParsesAndRewritesStably) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937_64 rng(46);
  // Mostly characters that mean something to the parser, to reach its branches often. The array
  // holds a NUL of its own, and the draw below uses sizeof minus one so that only the closing NUL
  // is left out.
  const char alphabet[] = "[]=;\r\n \tabcAB\0\xff";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Every fiftieth round may reach almost 200000 bytes; the others stay below 400.
    const size_t n = rng() % (round % 50 == 0 ? 200000 : 400);
    for (size_t i = 0; i < n; ++i)
      text += rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    TqrIniFile ini;
    ini.SetText(text);
    const std::string once = ini.GetText();
    TqrIniFile again;
    again.SetText(once);
    // The first rewrite may tidy the text, so it is not compared with the input. From then on the
    // text must no longer change.
    ASSERT_EQ(again.GetText(), once) << "round " << round;
    // The two reads use different defaults, "?" and "!", so a key that is listed but cannot be
    // read shows as a mismatch even if both sides miss it.
    for (const std::string& s : ini.Sections())
      for (const std::string& k : ini.ReadSection(s)) EXPECT_EQ(ini.ReadString(s, k, "?"), again.ReadString(s, k, "!"));
  }
}

// --- the component configuration -----------------------------------------------------------------

struct ConfigFile {
  // Must stay above path, whose initializer reads dir.path.
  TempDir dir;
  std::string path = dir.path + "/s.ini";
  qrOwned<TqrINIServerConfiguration> Open() {
    return qrOwned<TqrINIServerConfiguration>(qr::create<TqrINIServerConfiguration>(path));
  }
};

TEST(SettingsFile, ReadValueRules) {
  // Declared first and therefore destroyed last, after the configuration objects made below.
  ServerClasses classes;
  ConfigFile f;
  WriteFile(f.path,
            "[C]\n"
            "T1_Value=true\nT2_Value=True\nT3_Value=TRUE\nF1_Value=false\nF2_Value=fAlSe\n"
            "Absent_Value=$$ytre\nAbsent_Default=9\n"
            "OnlyDefault_Default=stored\n"
            "Both_Default=d\nBoth_Value=v\n"
            "DefaultAbsent_Default=$$ytre\n"
            "Spaced_Value= $$ytre\n");
  auto ini = f.Open();
  qrOwned<TqrBaseComponentConfiguration> c(ini->CreateComponentConfiguration("c"));
  // A configuration without a section name has nowhere to read from, so it answers each case with
  // the caller's default.
  qrOwned<TqrBaseComponentConfiguration> unnamed(ini->CreateComponentConfiguration(""));
  struct Case {
    const char* name;
    const char* expect;
  };
  // A stored _Value wins over _Default, and _Default over the caller's default. The marker text
  // counts as no value, and in _Value it also skips the stored default: "Absent" gives "def" and
  // not 9. With a blank before it, as in "Spaced", it is ordinary text. The words true and false
  // become 1 and 0 in any letter case.
  const Case cases[] = {
      {"T1", "1"},        {"T2", "1"},          {"T3", "1"},          {"F1", "0"},           {"F2", "0"},
      {"Absent", "def"},  {"OnlyDefault", "stored"}, {"Both", "v"},   {"DefaultAbsent", "def"}, {"Nothing", "def"},
      {"Spaced", " $$ytre"},
  };
  for (const Case& k : cases) {
    Variant v;
    c->ReadValue(k.name, Variant("def"), v);
    EXPECT_EQ(v.AsString(), k.expect) << k.name;
    unnamed->ReadValue(k.name, Variant("def"), v);
    EXPECT_EQ(v.AsString(), "def") << "unnamed " << k.name;
  }
}

TEST(SettingsFile, StreamsTravelAsUpperCaseHex) {
  ServerClasses classes;
  ConfigFile f;
  auto ini = f.Open();
  qrOwned<TqrBaseComponentConfiguration> c(ini->CreateComponentConfiguration("S"));
  qrOwned<TqrMemoryStream> in(qr::create<TqrMemoryStream>());
  const uint8_t bytes[] = {0x0A, 0xFF};
  (void)in->Write(bytes, 2);
  c->WriteStream("K", in.get());
  // Two digits for each byte with no separator: 0x0A and 0xFF give "0AFF".
  EXPECT_EQ(ini->Ini().ReadString("S", "K_Value", ""), "0AFF");

  struct Case {
    const char* stored;
    const char* hex;  // what the stream holds afterwards
  };
  // An odd last digit is dropped: "0AF" gives the one byte 0A, and "A" gives none. Lower-case
  // digits are accepted.
  const Case cases[] = {{"0AFF", "0AFF"}, {"0aff", "0AFF"}, {"0AF", "0A"}, {"", ""}, {"A", ""}};
  for (const Case& k : cases) {
    ini->Ini().WriteString("S", "R_Value", k.stored);
    // The stream is given four bytes of junk first, to show that reading replaces the contents and
    // does not append. This matters most for the cases that yield nothing.
    qrOwned<TqrMemoryStream> out(qr::create<TqrMemoryStream>());
    (void)out->Write("junk", 4);
    c->ReadStream("R", out.get());
    EXPECT_EQ(qrBytesToHex(out->Memory(), static_cast<size_t>(out->GetSize())), k.hex) << k.stored;
  }
  // "G" is no hex digit, which is an error and not a shorter result.
  ini->Ini().WriteString("S", "R_Value", "0G");
  qrOwned<TqrMemoryStream> out(qr::create<TqrMemoryStream>());
  (void)out->Write("junk", 4);
  try {
    c->ReadStream("R", out.get());
    ADD_FAILURE();
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter);
  }
  // The old contents are gone even though the read failed, so a caller cannot mistake the junk for
  // loaded data.
  EXPECT_EQ(out->GetSize(), 0);
}

TEST(SettingsFile, DefinitionsAreWrittenInOrderAndAnEmptyListErasesTheSection) {
  ServerClasses classes;
  ConfigFile f;
  auto ini = f.Open();
  qrOwned<TqrSettings> settings(qr::create<TqrSettings>());
  TqrBaseSetting* s = settings->AddSetting("Opt", "OptProp", Variant("x"), qrSettingKindNameSet);
  s->ValueList = "A,B";
  s->Hint = "h";
  s->EnforceValues = true;
  settings->AddSetting("Flag", "Flag", Variant(false), qrSettingKindBoolean);
  ini->WriteComponentSettings("Comp", *settings);
  // The count comes first, then each setting's name followed by its fields, in the order in which
  // they were added. Empty fields are written too, as in "Flag_Hint=". EnforceValues is stored as
  // 1 or 0, while a boolean default is stored as a word.
  EXPECT_EQ(ini->Ini().GetText(),
            "[Comp]\nSettings=2\nSetting0=Opt\nOpt_Default=x\nOpt_ValueList=A,B\nOpt_PropertyName=OptProp\n"
            "Opt_Hint=h\nOpt_SettingType=7\nOpt_EnforceValues=1\nSetting1=Flag\nFlag_Default=False\n"
            "Flag_ValueList=\nFlag_PropertyName=Flag\nFlag_Hint=\nFlag_SettingType=2\nFlag_EnforceValues=0\n\n");
  // Two settings have the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_THROW((void)settings->Items(2), EListError);
  qrOwned<TqrSettings> none(qr::create<TqrSettings>());
  // "comp" finds the section written as "Comp". An empty list removes it whole instead of writing
  // "Settings=0".
  ini->WriteComponentSettings("comp", *none);
  EXPECT_FALSE(ini->Ini().SectionExists("Comp"));
  qrOwned<TqrBaseComponentConfiguration> c(ini->CreateComponentConfiguration("Comp"));
  // Writing a value makes the erased section again. ReadValue turns the stored "True" into 1.
  c->WriteValue("Flag", Variant(true));
  EXPECT_EQ(ini->Ini().GetText(), "[Comp]\nFlag_Value=True\n\n");
}

// --- the base server ------------------------------------------------------------------------------

// A state component that can be told to fail each step, and records what
// happened to it.
class TqrProbeComponent : public TqrStateComponent {
  QR_CLASS(TqrProbeComponent, TqrStateComponent)
 public:
  TqrProbeComponent(std::string_view name, std::string_view display) : TqrStateComponent(nullptr) {
    SetName(name);
    SetDisplayName(display);
  }
  bool failActivate = false;
  bool failDeactivate = false;
  int loads = 0;
  void LoadSettings(TqrBaseComponentConfiguration& c) override {
    // Counted before the inherited load, so a load that throws is counted as well.
    ++loads;
    TqrStateComponent::LoadSettings(c);
  }

 protected:
  void DoActivate() override {
    // Throwing here makes the activation fail; the tests then find the component inactive.
    if (failActivate) throw EqrStateComponentException(this, "cannot activate");
  }
  void DoDeactivate() override {
    if (failDeactivate) throw EqrStateComponentException(this, "cannot deactivate");
  }
};

// A probe that is also a transport, so that a test can see which server name it is handed and
// when. IsTransportActive reports the component's own active state, so switching the component is
// enough to change what the manager sees.
class TqrProbeTransport : public TqrProbeComponent, public IqrLinkedTransport {
  QR_CLASS(TqrProbeTransport, TqrProbeComponent)
 public:
  using TqrProbeComponent::TqrProbeComponent;
  bool IsTransportActive() const override { return GetActive(); }
  void SetServerName(std::string_view name) override { serverName = name; }
  // "unset" tells a name that was never handed over from one handed over empty.
  std::string serverName = "unset";
};

class BaseServer : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    // Has to come before the manager is made. The manager reads the default file while being made,
    // and without this it would look in the configuration folder of whoever runs the tests.
    config.emplace("XDG_CONFIG_HOME", dir.path + "/config");
    manager.reset(qr::create<TqrServerManager>());
    manager->SetServerEngine(engine);
  }
  void TearDown() override {
    // The manager goes first, then the probes, and the engine last, so the engine that the others
    // are linked to outlives them.
    manager.reset();
    probes.clear();
    ServerWorld::TearDown();
  }
  TqrProbeComponent* Probe(std::string_view name, std::string_view display) {
    // The list owns the probe; the pointer returned is valid only until probes is cleared. Linking
    // it to the engine is what lets the manager find it.
    probes.emplace_back(qr::create<TqrProbeComponent>(name, display));
    probes.back()->LinkTo(engine);
    return probes.back().get();
  }
  // A fresh engine and manager reading `file`.
  struct Fresh {
    // Declared before the manager and so destroyed after it, because the manager refers to the
    // engine.
    qrOwned<TqrServerEngine> engine;
    qrOwned<TqrServerManager> manager;
  };
  Fresh Load(const std::string& file) {
    Fresh f{qrOwned<TqrServerEngine>(qr::create<TqrServerEngine>(nullptr)),
            qrOwned<TqrServerManager>(qr::create<TqrServerManager>())};
    // Sections are found by component name. Without this name the fresh engine would not match
    // "[ServerEngine]".
    f.engine->SetName("ServerEngine");
    f.manager->SetServerEngine(f.engine.get());
    f.manager->LoadConfig(file);
    return f;
  }

  std::optional<ScopedEnv> config;
  qrOwned<TqrServerManager> manager;
  std::vector<qrOwned<TqrProbeComponent>> probes;
};

TEST_F(BaseServer, DefaultFileFollowsTheConfigurationFolder) {
  const std::string expected = dir.path + "/config/QuarlDB2/Default/";
  EXPECT_EQ(manager->DefaultFileName().substr(0, expected.size()), expected);
  // The file is named after the running executable, so two programs sharing the folder keep
  // separate settings.
  EXPECT_EQ(manager->DefaultFileName().substr(manager->DefaultFileName().rfind('/') + 1),
            qrExecutableBaseName() + ".qrdbworksettings");
}

TEST_F(BaseServer, SavedSettingsLoadIntoAFreshServer) {
  engine->SetMaxRAM(64);
  engine->SetTempStorePath("/var/tmp/q");
  engine->SetServerName("Payroll server");
  engine->SetOptions(qrEngineOption(seoCloseInactiveTables) | qrEngineOption(seoIsSecure));
  (void)engine->GetAliasHandler()->Add("Pay", "/srv/pay");
  (void)engine->GetAliasHandler()->Add("arch", "/srv/a b");
  const std::string file = dir.path + "/sub/dir/s.ini";  // folders made on the way
  manager->SaveConfig(file);
  const std::string text = ReadFile(file);
  // Sections in display-name order ("Aliases" first), named by Name.
  EXPECT_EQ(text.substr(0, 28), "[ServerEngine_AliasHandler]\n") << text;
  // "arch" comes before "Pay" although it was added second: the aliases are sorted without regard
  // to case.
  EXPECT_NE(text.find("Aliases_Value=arch=/srv/a b;Pay=/srv/pay;\n"), std::string::npos);
  // Each option that is set gets its own entry, numbered from 1, and the count tells the loader
  // how many to read.
  EXPECT_NE(text.find("Options1_Value=seoCloseInactiveTables\nOptions2_Value=seoIsSecure\nOptionsCount_Value=2\n"),
            std::string::npos)
      << text;

  Fresh f = Load(file);
  EXPECT_EQ(f.engine->GetMaxRAM(), 64);
  EXPECT_EQ(f.engine->GetTempStorePath(), "/var/tmp/q");
  EXPECT_EQ(f.engine->GetServerName(), "Payroll server");
  EXPECT_EQ(f.engine->GetOptions(), qrEngineOption(seoCloseInactiveTables) | qrEngineOption(seoIsSecure));
  std::string path;
  EXPECT_EQ(f.engine->GetAliasHandler()->GetPath("ARCH", path), 0);
  EXPECT_EQ(path, "/srv/a b");
  EXPECT_TRUE(f.manager->Secure());
  EXPECT_EQ(f.manager->ServerName(), "Payroll server");
  // The engine had not been started when it was saved, so loading does not start the fresh one.
  EXPECT_EQ(f.engine->State(), qrcsInactive);
}

// Options load in either spelling and any case; the secure flag follows
// the same rule.
TEST_F(BaseServer, OptionsAndTheSecureFlagLoadInEitherSpelling) {
  const std::string file = dir.path + "/s.ini";
  // The count of 3 makes the loader read all three entries. The first two lack the "seo" prefix
  // and differ in case; the third matches no option and is skipped without an error.
  WriteFile(file, "[ServerEngine]\nOptionsCount_Value=3\nOptions1_Value=closeinactivetables\n"
                  "Options2_Value=ISSECURE\nOptions3_Value=NoSuchOption\n");
  Fresh f = Load(file);
  EXPECT_EQ(f.engine->GetOptions(), qrEngineOption(seoCloseInactiveTables) | qrEngineOption(seoIsSecure));
  EXPECT_TRUE(f.manager->Secure());
}

TEST_F(BaseServer, MissingAndEmptyFilesLoadDefaultsAndStillActivate) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    const std::string file = dir.path + (empty ? "/empty.ini" : "/missing.ini");
    if (empty) WriteFile(file, "");
    TqrProbeComponent* p = Probe("P", "P");
    // The file says nothing about activity, so this pending request survives the load and the
    // activation pass acts on it.
    p->SetPendingActive(true);
    engine->SetMaxRAM(5);
    engine->SetOptions(qrEngineOption(seoCloseInactiveTables));
    manager->LoadConfig(file);
    // The engine offers its current value as the default for a missing key, so a load resets
    // nothing that the file does not mention.
    EXPECT_EQ(engine->GetMaxRAM(), 5) << "the current value is the default";
    EXPECT_EQ(engine->GetOptions(), qrEngineOption(seoCloseInactiveTables)) << "the options too";
    EXPECT_EQ(p->loads, 1);
    EXPECT_EQ(p->State(), qrcsStarted) << "the activation pass ran";
    // Frees this round's probe, so that the next round counts the loads of a new one from 0.
    probes.clear();
  }
}

TEST_F(BaseServer, TheActiveFlagOfTheFileStartsTheComponents) {
  // The list owns it as a TqrProbeComponent; the cast gives back the transport type, which the
  // list does not keep.
  TqrProbeTransport* t = static_cast<TqrProbeTransport*>(
      probes.emplace_back(qr::create<TqrProbeTransport>("Net", "Transport")).get());
  t->LinkTo(engine);
  engine->SetServerName("Box");
  Start();
  // The transport has to be active when the file is saved, as that is what writes its
  // Active_Value=True.
  t->SetActive(true);
  EXPECT_TRUE(manager->IsServerActive());
  const std::string file = dir.path + "/s.ini";
  manager->SaveConfig(file);
  EXPECT_NE(ReadFile(file).find("Active_Value=True"), std::string::npos);
  manager->StopServer();
  EXPECT_FALSE(manager->IsServerActive());
  // Reset, so that "Box" can only come from the load below and not from the activation above.
  t->serverName = "unset";
  manager->LoadConfig(file);
  EXPECT_EQ(engine->State(), qrcsStarted);
  EXPECT_EQ(t->State(), qrcsStarted);
  EXPECT_EQ(t->serverName, "Box") << "the transport got the server name before activating";
}

TEST_F(BaseServer, AFailingLoadNamesTheComponentAndStopsTheLoad) {
  // Loads after the engine, so a count of 0 further down shows that the first failure ended the
  // load.
  TqrProbeComponent* later = Probe("Zeta", "Zeta");
  const std::string file = dir.path + "/s.ini";
  // "lots" cannot be read as a number. Both components are marked active, yet neither may start
  // once the load has failed.
  WriteFile(file, "[ServerEngine]\nMaxRAM_Value=lots\nActive_Value=1\n[Zeta]\nActive_Value=1\n");
  try {
    manager->LoadConfig(file);
    ADD_FAILURE();
  } catch (const EqrBaseException&) {
    ADD_FAILURE() << "a plain exception is expected";
  } catch (const Exception& e) {
    const std::string head =
        "Error loading ServerEngine settings. Please delete the settings file and restart the server\r\r";
    EXPECT_EQ(e.Message().substr(0, head.size()), head);
    // Text follows the fixed head, so the message says more than which component failed.
    EXPECT_GT(e.Message().size(), head.size());
  }
  EXPECT_EQ(later->loads, 0);
  EXPECT_EQ(engine->State(), qrcsInactive);
  // A count that is no number fails before the engine loads, unwrapped.
  WriteFile(file, "[ServerEngine]\nOptionsCount_Value=two\n");
  try {
    manager->LoadConfig(file);
    ADD_FAILURE();
  } catch (const Exception& e) {
    // The option count is read outside the step that adds the component's name, so the conversion
    // error arrives as it was thrown.
    EXPECT_EQ(e.Message().find("Error loading"), std::string::npos) << e.Message();
  }
}

TEST_F(BaseServer, OldBinaryFilesAreReadAndUnreadableOnesFail) {
  engine->SetMaxRAM(77);
  (void)engine->GetAliasHandler()->Add("Old", "/old");
  qrOwned<TqrMemoryStream> stream(qr::create<TqrMemoryStream>());
  {
    // The writer lives only in this block, so it has finished with the stream before the stream's
    // memory is copied to the file.
    qrOwned<TqrIterationList> list(engine->CollectLinkedComponents());
    qrOwned<TqrWriter> w(qr::create<TqrWriter>(stream.get()));
    list->WriteSettingsTo(*w);
  }
  const std::string file = dir.path + "/old.bin";
  WriteFile(file, std::string(static_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->GetSize())));
  // Makes sure the sample really is in the binary form: a saved INI text begins with "[", whose
  // code is 91.
  ASSERT_LT(ReadFile(file)[0], 10);
  Fresh f = Load(file);
  EXPECT_EQ(f.engine->GetMaxRAM(), 77);
  std::string path;
  EXPECT_EQ(f.engine->GetAliasHandler()->GetPath("Old", path), 0);

  // The length is given because the text is bytes and not a word: two control bytes and seven
  // letters make 9.
  WriteFile(file, std::string("\x02\x07garbage", 9));
  EXPECT_THROW(Load(file), Exception);
  // A folder in the file's place cannot be opened.
  try {
    // A directory exists at this path but cannot be read as a file, which gives a message of its
    // own instead of loading defaults.
    Load(dir.path);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can't open old work settings file. Please delete it and restart the server.");
  }
}

TEST_F(BaseServer, OtherFilesStartEmptyTheDefaultFileKeepsUnlinkedSections) {
  TqrProbeComponent* gone = Probe("Gone", "Gone");
  const std::string other = dir.path + "/other.ini";
  WriteFile(other, "[Stranger]\nX_Value=1\n");
  // The other file already holds "[Stranger]". Saving to it starts from nothing, so the section is
  // lost.
  manager->SaveConfig(other);
  manager->SaveConfig(manager->DefaultFileName());
  // Both files have a "[Gone]" section by now. The second round of saves shows which of them keeps
  // a section whose component is no longer linked.
  gone->UnlinkFrom(engine);
  manager->SaveConfig(other);
  manager->SaveConfig(manager->DefaultFileName());
  const std::string otherText = ReadFile(other), defaultText = ReadFile(manager->DefaultFileName());
  EXPECT_EQ(otherText.find("[Stranger]"), std::string::npos);
  EXPECT_EQ(otherText.find("[Gone]"), std::string::npos);
  EXPECT_NE(defaultText.find("[Gone]"), std::string::npos);
  EXPECT_NE(defaultText.find("[ServerEngine]"), std::string::npos);
}

TEST_F(BaseServer, StartReportsOnlyTheFirstFailureInDisplayNameOrder) {
  // Made in the order c, a, b, so that the expected "Alpha" can come only from sorting by display
  // name.
  TqrProbeComponent* c = Probe("c", "Charlie");
  TqrProbeComponent* a = Probe("a", "Alpha");
  TqrProbeComponent* b = Probe("b", "Bravo");
  TqrProbeComponent* ok = Probe("d", "Delta");
  for (TqrProbeComponent* p : {a, b, c}) p->failActivate = true;
  std::vector<std::string> reports;
  manager->OnError = [&](TComponent* sender, const std::string& message) {
    reports.push_back(static_cast<TqrComponent*>(sender)->GetDisplayName() + ": " + message);
  };
  manager->StartServer();
  // Three components fail but only the first failure is reported.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 7), "Alpha: ");
  EXPECT_NE(reports[0].find("cannot activate"), std::string::npos);
  for (TqrProbeComponent* p : {a, b, c}) {
    // A failed start leaves the component enabled, so a later start may try it again.
    EXPECT_EQ(p->State(), qrcsInactive);
    EXPECT_TRUE(p->Enabled());
  }
  // Delta sorts after the three failures and still starts: a failure does not end the pass.
  EXPECT_EQ(ok->State(), qrcsStarted);
  EXPECT_EQ(engine->State(), qrcsStarted);
  // Disabled components are left alone.
  ok->SetEnabled(false);
  manager->StopServer();
  EXPECT_EQ(engine->State(), qrcsInactive);
  EXPECT_FALSE(ok->GetActive());
}

TEST_F(BaseServer, SuspendRemembersWhatWasActiveAndResumeRestoresIt) {
  TqrProbeComponent* on = Probe("on", "On");
  TqrProbeComponent* off = Probe("off", "Off");
  TqrProbeComponent* stuck = Probe("stuck", "Stuck");
  on->SetActive(true);
  stuck->SetActive(true);
  manager->SuspendServer();
  EXPECT_FALSE(on->GetActive());
  // Set only after the suspend, so the component counts as having been active and its resume is
  // the step that fails.
  stuck->failActivate = true;
  int reports = 0;
  manager->OnError = [&](TComponent*, const std::string&) { ++reports; };
  manager->ResumeServer();
  EXPECT_EQ(on->State(), qrcsStarted);
  // Inactive before the suspend, so resuming must not switch it on.
  EXPECT_FALSE(off->GetActive());
  EXPECT_EQ(stuck->State(), qrcsInactive) << "a failed resume is switched off";
  EXPECT_EQ(reports, 0) << "switching it off worked, so nothing is reported";
}

TEST_F(BaseServer, CheckLoginCountsLiveSessions) {
  EXPECT_TRUE(manager->CheckLogin());
  manager->MaxUserCount = 2;
  TqrServerSession* s1 = Session();
  TqrServerSession* s2 = Session();
  // The limit is inclusive: two live sessions pass a limit of 2, and the third makes the check
  // fail.
  EXPECT_TRUE(manager->CheckLogin());
  TqrServerSession* s3 = Session();
  EXPECT_FALSE(manager->CheckLogin());
  // Only live sessions count, so freeing them makes room again.
  for (TqrServerSession* s : {s1, s2, s3}) TqrAbstractServerObject::SafeFree(s);
  EXPECT_TRUE(manager->CheckLogin());
  // No session is left, yet 0 is still above -1. The login passes because a negative limit is not
  // compared with the count.
  manager->MaxUserCount = -1;
  EXPECT_TRUE(manager->CheckLogin());
}

TEST_F(BaseServer, AFreedEngineIsForgottenAndNothingRunsWithoutOne) {
  TqrServerEngine* e = engine;
  // Cleared before the free, because TearDown frees the engine if this pointer is still set.
  engine = nullptr;
  qr::free(e);
  EXPECT_EQ(manager->GetServerEngine(), nullptr);
  const std::string file = dir.path + "/none.ini";
  // Without an engine there is nothing to save, and no file may appear: the check further down
  // looks for it.
  manager->SaveConfig(file);
  manager->LoadConfig(file);
  manager->StartServer();
  EXPECT_FALSE(manager->GetSecure());
  EXPECT_FALSE(manager->IsServerActive());
  EXPECT_FALSE(std::filesystem::exists(file));
  manager->MaxUserCount = 1;
  // The limit of 1 is not reached, so it is the missing engine that refuses the login.
  EXPECT_FALSE(manager->CheckLogin());
}

TEST_F(BaseServer, GetSecureSavesTheDefaultFileFirstWhenAsked) {
  engine->SetMaxRAM(33);
  manager->AutoSaveConfig = false;
  EXPECT_FALSE(manager->GetSecure());
  EXPECT_FALSE(std::filesystem::exists(manager->DefaultFileName()));
  manager->AutoSaveConfig = true;
  // Still false, as the secure option is not set. What changes is that asking now writes the
  // default file first.
  EXPECT_FALSE(manager->GetSecure());
  EXPECT_NE(ReadFile(manager->DefaultFileName()).find("MaxRAM_Value=33"), std::string::npos);
}

// An unreadable default file stops the manager from being made: made anyway,
// its next save would replace settings it never read.
TEST_F(BaseServer, AnUnreadableDefaultFileRefusesTheManager) {
  // Makes a directory where the file should be, so the path exists but cannot be read. The
  // fixture's own manager was made before this and is not affected.
  std::filesystem::create_directories(manager->DefaultFileName());
  try {
    qrOwned<TqrServerManager> second(qr::create<TqrServerManager>());
    ADD_FAILURE() << "made";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrOsError);
  }
}

// --- the atomic write -------------------------------------------------------------------------------

// Every operation of a save fails in turn (ENOSPC), and the power is cut at
// every operation: the file reads old or new, whole, and no ".tmp" stays.
TEST_F(BaseServer, SaveUnderFaultsLeavesTheOldFileOrTheNewOne) {
  const std::string file = dir.path + "/sim/settings.ini";
  const std::string old = "[ServerEngine]\nMaxRAM_Value=1\n";
  // 222 marks the new contents, as the old file says 1.
  engine->SetMaxRAM(222);
  std::string fresh;
  for (const bool powerCut : {false, true}) {
    // No end is given because the number of operations in a save is not fixed here. The loop ends
    // at the first nth that the save never reaches.
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE((powerCut ? "cut at " : "ENOSPC at ") + std::to_string(nth));
      // A new file system for each round, so nothing left by the previous interruption is carried
      // over.
      auto sim = std::make_shared<SimulatedFileSystem>();
      auto previous = qrSetFileSystem(sim);
      {
        std::unique_ptr<FileHandle> h;
        FileOpenMode m;
        m.create = true;
        ASSERT_EQ(sim->Open(file, m, &h), 0);
        ASSERT_EQ(h->WriteAt(old.data(), old.size(), 0).bytes, old.size());
        // Makes the old contents durable. Without it a power cut could lose the old file too, and
        // "old or new" would no longer be a fair demand.
        ASSERT_EQ(h->Sync(), 0);
        ASSERT_EQ(h->Close(), 0);
      }
      // The operations that set up the old file must not count, so that nth starts at the first
      // operation of the save.
      sim->ClearLog();
      if (powerCut)
        sim->CutPower(nth, nth * 7919);
      else
        sim->InjectFault(nth, ENOSPC);
      bool failed = false;
      try {
        manager->SaveConfig(file);
      } catch (const EqrBaseException& e) {
        failed = true;
        // Whichever operation is struck, a save that fails does so with this one code.
        EXPECT_EQ(e.ErrorCode, qrErrOsError);
      }
      // Tells whether the save got as far as the fault. If it needs 12 operations, then at nth =
      // 13 the log holds only 12 and nothing was struck.
      const bool struck = powerCut ? sim->PowerCut() : sim->Log().size() >= nth;
      if (powerCut && struck) sim->Crash();
      // After a power cut only what had reached the disk counts. After ENOSPC the program goes on
      // running, so the file is read as it would see it.
      const std::optional<std::string> now = powerCut ? sim->DurableContents(file) : sim->Contents(file);
      // Put back before the checks below, since a failing ASSERT leaves the function at once.
      qrSetFileSystem(previous);
      // At no point of the save may the file be missing altogether.
      ASSERT_TRUE(now.has_value());
      // The save ran to its end without interference, so it has to succeed and hold the new value.
      // This finishes the rounds for this kind of fault.
      if (!struck) {
        EXPECT_FALSE(failed);
        fresh = *now;
        EXPECT_NE(fresh.find("MaxRAM_Value=222"), std::string::npos);
        break;
      }
      // A save that reports failure may still have put the new file in place, so failed is not
      // consulted here. What counts is that contents other than the old are the new ones down to
      // the blank line that ends the last section.
      if (*now != old) {
        EXPECT_NE(now->find("MaxRAM_Value=222"), std::string::npos);
        EXPECT_EQ(now->substr(now->size() - 2), "\n\n") << "complete";
      }
      // Checked only for ENOSPC, where the save is still running and can remove its temporary
      // file; after a power cut nothing is left running to do so.
      if (!powerCut) {
        EXPECT_FALSE(sim->Contents(file + ".tmp").has_value());
      }
      // Ends the test if each round keeps being struck, which would otherwise loop for ever.
      ASSERT_LT(nth, 100u);
    }
  }
}

}  // namespace
}  // namespace qr::server_test
