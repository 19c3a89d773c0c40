// SPDX-License-Identifier: GPL-3.0-or-later
// The tool over many files, its progress and its messages.
#include "tests/cli/cli_fixture.hpp"

TEST_F(Cli, OutputDirWithOneBrokenFile) {
  mkdir(path("out").c_str(), 0700);
  write_file(path("bad.jpg"), {'b', 'a', 'd'});
  write_png(path("a.png"), png8(16, 12, 1, 1));
  write_png(path("b.png"), png8(16, 12, 4, 2));
  write_png(path("c.png"), png8(9, 7, 2, 3));
  const Result r =
      run({"--jobs", "2", "--output-dir", path("out"), path("bad.jpg"),
           path("a.png"), path("b.png"), path("c.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("bad.jpg"), std::string::npos);
  for (const char *name : {"a.png", "b.png", "c.png"})
    EXPECT_TRUE(read_png(path(std::string("out/") + name)).bytes ==
                reference(read_png(path(name))))
        << name;
  struct stat st;
  EXPECT_NE(stat(path("out/bad.jpg").c_str(), &st), 0);
}

// One job over several files decodes the next and writes the last while it
// filters: the outputs, the lines and the status are those of each file
// filtered alone, in the order given, with a broken file in the middle, and
// with a limit that holds only one image at a time. (With an image in strips
// among them: tiled_test.cpp.)
TEST_F(Cli, BatchGivesWhatEachFileAloneGives) {
  write_png(path("a.png"), png8(40, 30, 3, 1));
  write_png(path("p.png"), png8(33, 21, 3, 2));
  write_png(path("g.png"), png8(50, 40, 1, 4));
  std::vector<unsigned char> broken = read_file(path("a.png"));
  broken.resize(broken.size() / 2);
  write_file(path("broken.png"), broken);
  ASSERT_EQ(std::system(("cd " + dir +
                         " && convert p.png -quality 90 b.jpg"
                         " && convert p.png p.png two.tif"
                         " && convert a.png -resize 20x20! -depth 16 d.png"
                         " && convert g.png e.pgm")
                            .c_str()),
            0);
  const std::vector<std::string> names = {"a.png",   "b.jpg", "broken.png",
                                          "two.tif", "d.png", "e.pgm"};
  for (const char *limit : {"", "25K"}) {
    SCOPED_TRACE(limit);
    const std::string out = path(std::string("out") + limit);
    mkdir(out.c_str(), 0700);
    std::vector<std::string> args = {"--quiet"};
    if (*limit)
      args.insert(args.end(), {"--memory-limit", limit});
    std::vector<std::string> batch = args;
    batch.insert(batch.end(), {"--output-dir", out});
    std::string lines;
    int status = 0;
    for (const std::string &name : names) {
      batch.push_back(path(name));
      std::vector<std::string> alone = args;
      alone.insert(alone.end(), {path(name), out + "-" + name});
      const Result r = run(alone);
      lines += r.err;
      status = std::max(status, r.status);
    }
    EXPECT_EQ(status, 1);
    const Result r = run(batch);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, lines);
    for (const std::string &name : names)
      EXPECT_TRUE(read_file(out + "/" + name) == read_file(out + "-" + name))
          << name;
    EXPECT_FALSE(read_file(out + "/d.png").empty());
  }
}

TEST_F(Cli, SameOutputNamesRefusedBeforeAnyWrite) {
  mkdir(path("a").c_str(), 0700);
  mkdir(path("b").c_str(), 0700);
  mkdir(path("out").c_str(), 0700);
  write_png(path("a/x.png"), png8(8, 8, 3, 1));
  write_png(path("b/x.png"), png8(8, 8, 3, 2));
  write_png(path("y.png"), png8(8, 8, 3, 3));
  const Result r = run({"--output-dir", path("out"), path("y.png"),
                        path("a/x.png"), path("b/x.png")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(path("a/x.png") + " and " + path("b/x.png")),
            std::string::npos)
      << r.err;
  DIR *d = opendir(path("out").c_str());
  int entries = 0;
  while (readdir(d))
    ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2); // . and ..
}

TEST_F(Cli, SkipExistingLeavesNewerOutputs) {
  mkdir(path("out").c_str(), 0700);
  write_png(path("a.png"), png8(12, 9, 3, 1));
  write_png(path("b.png"), png8(12, 9, 3, 2));
  ASSERT_EQ(run({"--quiet", "--output-dir", path("out"), path("a.png")}).status,
            0);
  // out/a.png is newer than a.png; make it recognisable.
  write_file(path("out/a.png"), {'d', 'o', 'n', 'e'});
  const Result r = run({"--quiet", "--skip-existing", "--output-dir",
                        path("out"), path("a.png"), path("b.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out/a.png")),
            (std::vector<unsigned char>{'d', 'o', 'n', 'e'}));
  EXPECT_TRUE(read_png(path("out/b.png")).bytes ==
              reference(read_png(path("b.png"))));
  // An input changed after its output was written is filtered again.
  const struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const struct timespec earlier[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path("out/a.png").c_str(), earlier, 0);
  utimensat(AT_FDCWD, path("a.png").c_str(), later, 0);
  EXPECT_EQ(run({"--quiet", "--skip-existing", "--output-dir", path("out"),
                 path("a.png")})
                .status,
            0);
  EXPECT_TRUE(read_png(path("out/a.png")).bytes ==
              reference(read_png(path("a.png"))));
}

TEST_F(Cli, MultiPageInputNamesTheFirstPage) {
  write_png(path("p.png"), png8(10, 6, 3, 1));
  ASSERT_EQ(std::system(("convert " + path("p.png") + " " + path("p.png") +
                         " " + path("two.tif"))
                            .c_str()),
            0);
  const Result r = run({"--quiet", path("two.tif"), path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("two.tif: has 2 pages; only the first is filtered"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_png(path("out.png")).height, 6);
}

// A file that fails gets its error line alone, without the note about its
// pages.
TEST_F(Cli, FailingMultiPageInputGivesOneLine) {
  write_png(path("p.png"), png8(300, 200, 3, 1));
  ASSERT_EQ(std::system(("convert " + path("p.png") + " " + path("p.png") +
                         " " + path("two.tif"))
                            .c_str()),
            0);
  const Result r = run({"--quiet", path("two.tif"), path("out.png")}, 20000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
}

// Runs the tool on a terminal to the end and returns what it drew.
std::string on_terminal(const std::vector<std::string> &args) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0)
    exec_cli(args);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, std::size_t(n));
  waitpid(pid, nullptr, 0);
  close(master);
  return seen;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos;
       at += what.size())
    ++n;
  return n;
}

TEST_F(Cli, ProgressBarNamesTheFileAndEndsOnce) {
  write_png(path("in.png"), png8(120, 80, 3, 4));
  write_png(path("two.png"), png8(120, 80, 3, 5));
  std::string seen = on_terminal({path("in.png"), path("out.png")});
  EXPECT_NE(seen.find("in.png ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("left"), std::string::npos) << seen;
  EXPECT_EQ(occurrences(seen, "100%"), 1u) << seen;
  EXPECT_EQ(occurrences(seen, "\n"), 1u) << seen;

  mkdir(path("out").c_str(), 0700);
  seen = on_terminal({"--jobs", "2", "--output-dir", path("out"),
                      path("in.png"), path("two.png")});
  EXPECT_NE(seen.find("[2/2]"), std::string::npos) << seen;
  EXPECT_EQ(occurrences(seen, "100%"), 1u) << seen;
  EXPECT_EQ(occurrences(seen, "\n"), 1u) << seen;
}

// Off a terminal (a log, a Slurm job) progress comes as lines, each with
// the percentage and the time left, the last saying when it was done; the
// time between lines is 0 here, so they come every 5 %.
TEST_F(Cli, ProgressLinesForLogs) {
  write_png(path("in.png"), png8(160, 120, 3, 6));
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "0", 1);
  const struct {
    std::vector<std::string> options;
    bool lines;
  } cases[] = {
      {{}, true},
      {{"--progress=lines"}, true},
      {{"--progress", "none"}, false},
      {{"--quiet", "--progress=lines"}, false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {path("in.png"), path("out.png")});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.lines) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.png "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.png 100% done in "), std::string::npos) << r.err;
    EXPECT_LE(occurrences(r.err, "\n"), 21u) << r.err;
  }
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "86400", 1);
  const Result bad = run({"--progress=fast", path("in.png"), path("o.png")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("use bar, lines or none"), std::string::npos)
      << bad.err;
  // A missing --output-dir is made (its parent must exist).
  ASSERT_EQ(run({"--output-dir", path("new"), path("in.png")}).status, 0);
  EXPECT_FALSE(read_file(path("new/in.png")).empty());
}

// File names reach the terminal escaped: a newline cannot split the line,
// an escape sequence is not executed, and bytes that are not UTF-8 or that
// reorder text invisibly are shown as \xHH; other UTF-8 is kept.
TEST_F(Cli, FileNamesArePrintedSafely) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"new\nline.png", "new\\nline.png"},
      {"red\x1b[31m.png", "red\\x1b[31m.png"},
      {"title\x1b]2;owned\x07.png", "title\\x1b]2;owned\\x07.png"},
      {"cr\r\ttab.png", "cr\\r\\ttab.png"},
      {"back\\slash.png", "back\\\\slash.png"},
      {"del\x7f.png", "del\\x7f.png"},
      {"csi\xc2\x9b"
       "31m.png",
       "csi\\xc2\\x9b31m.png"},
      {"latin1-\xe9.png", "latin1-\\xe9.png"},
      {"cut-\xe2\x82.png", "cut-\\xe2\\x82.png"},
      {"rtl\xe2\x80\xaegnp.exe", "rtl\\xe2\\x80\\xaegnp.exe"},
      {"caf\xc3\xa9 \xe6\x97\xa5.png", "caf\xc3\xa9 \xe6\x97\xa5.png"},
  };
  for (const auto &c : cases) {
    const Result r = run({path(c.name), path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.shown + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(std::count_if(r.err.begin(), r.err.end() - 1,
                            [](char ch) {
                              return (unsigned char)ch < 0x20 ||
                                     (unsigned char)ch == 0x7f;
                            }),
              0)
        << r.err;
  }
  // Usage errors and the progress bar name files the same way.
  const Result usage =
      run({"--output-dir", path("no\ndir/sub"), path("a.png")});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("no\\ndir/sub cannot be made (No such file"),
            std::string::npos)
      << usage.err;
  write_png(path("bar\x1b]2;x\x07.png"), png8(40, 30, 3, 2));
  const std::string seen =
      on_terminal({path("bar\x1b]2;x\x07.png"), path("out.png")});
  EXPECT_NE(seen.find("bar\\x1b]2;x\\x07.png ["), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\x1b]2;"), std::string::npos) << seen;
}

// Text with every run of white space made one space.
std::string one_spaced(const std::string &text) {
  std::string out;
  for (char c : text)
    if (!std::isspace((unsigned char)c))
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  return out;
}

// --help and the man page give each setting's range and default as the
// settings table has them, and the project's version: a change of the table
// or the version that they do not follow fails here.
TEST_F(Cli, HelpAndManPageFollowTheSettingsTable) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: shock-filter"), std::string::npos);
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("shock-filter ") + SHOCK_VERSION + "\n");

  const std::vector<unsigned char> page = read_file(MAN_PAGE);
  const std::string man = one_spaced(std::string(page.begin(), page.end()));
  const std::string shown = one_spaced(help.out);
  EXPECT_NE(man.find(std::string("\"shock-filter ") + SHOCK_VERSION + "\""),
            std::string::npos);
  for (int id = 0; id < SHOCK_N_SETTINGS; ++id) {
    const ShockSetting &s = shock_settings[id];
    char range[160];
    if (s.noop_below)
      std::snprintf(range, sizeof range,
                    "at most %g, default %g; %g or less changes nothing", s.max,
                    s.default_value, s.min);
    else
      std::snprintf(range, sizeof range, "%g to %g, default %g", s.min, s.max,
                    s.default_value);
    EXPECT_NE(shown.find(range), std::string::npos) << range << " in\n"
                                                    << help.out;
    EXPECT_NE(man.find(range), std::string::npos)
        << range << " in the man page";
  }
  const ShockSetting &rho = shock_settings[SHOCK_RHO];
  char bind[80];
  std::snprintf(bind, sizeof bind, "held within %g to %g", rho.dialog_min,
                rho.dialog_max);
  EXPECT_NE(shown.find(bind), std::string::npos) << bind;
  EXPECT_NE(man.find(bind), std::string::npos) << bind;
  std::size_t from = 0;
  for (std::size_t end; (end = help.out.find('\n', from)) != std::string::npos;
       from = end + 1)
    EXPECT_LE(end - from, 78u) << help.out.substr(from, end - from);
}
