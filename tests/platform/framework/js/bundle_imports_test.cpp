#include "platform/framework/js/bundle_imports.hpp"

#include <gtest/gtest.h>

namespace framework::js {
namespace {

struct Case {
  const char* name;
  std::string source;
  std::string expected;  // the rewritten text, or the error code
};

base::Result<std::string> rewrite(const std::string& source) {
  return rewrite_imports(source, "IMP", [](std::string_view m) { return m == "quillmere-native"; });
}

TEST(BundleImports, RewritesLeadingImports) {
  const Case cases[] = {
      {"named", "import { A, B as C } from \"quillmere-native\";\nrun();",
       "const { A: A, B: C } = IMP(\"quillmere-native\", [\"A\", \"B\"]);\nrun();"},
      {"trailing comma, single quotes, no semicolon", "import {A,} from 'quillmere-native'\nx",
       "const { A: A } = IMP(\"quillmere-native\", [\"A\"]);\nx"},
      {"namespace", "import * as n from \"quillmere-native\";",
       "const n = IMP(\"quillmere-native\", null);"},
      {"bare", "import \"quillmere-native\";", "IMP(\"quillmere-native\", []);"},
      {"empty list", "import {} from \"quillmere-native\";", "IMP(\"quillmere-native\", []);"},
      {"line breaks kept", "import {\n  A,\n  B\n} from \"quillmere-native\";\nf();",
       "const { A: A, B: B } = IMP(\"quillmere-native\", [\"A\", \"B\"]);\n\n\n\nf();"},
      {"comments and hashbang",
       "#!/usr/bin/env quillmere\n// c\n/* d */ import {A} from \"quillmere-native\";",
       "\n// c\n/* d */ const { A: A } = IMP(\"quillmere-native\", [\"A\"]);"},
      {"two statements",
       "import {A} from \"quillmere-native\";import {B} from \"quillmere-native\";",
       "const { A: A } = IMP(\"quillmere-native\", [\"A\"]);const { B: B } = "
       "IMP(\"quillmere-native\", [\"B\"]);"},
      {"dynamic import untouched", "import(\"x\");", "import(\"x\");"},
      {"import.meta untouched", "import.meta;", "import.meta;"},
      {"identifier starting with import", "importer();", "importer();"},
      {"later imports untouched", "f();\nimport {A} from \"quillmere-native\";",
       "f();\nimport {A} from \"quillmere-native\";"},
      {"no imports", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rewrite(c.source);
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(BundleImports, RefusesWhatItCannotResolve) {
  const Case cases[] = {
      {"other module", "import { x } from \"fs\";", "unknown_module"},
      {"default import", "import X from \"quillmere-native\";", "bad_import"},
      {"default with names", "import X, { A } from \"quillmere-native\";", "bad_import"},
      {"escape in the name", "import { A } from \"quillmere\\u002Dnative\";", "bad_import"},
      {"unterminated name", "import { A } from \"quillmere-native", "bad_import"},
      {"unterminated list", "import { A from \"quillmere-native\";", "bad_import"},
      {"missing from", "import { A } \"quillmere-native\";", "bad_import"},
      {"namespace without as", "import * n from \"quillmere-native\";", "bad_import"},
      {"unterminated comment", "/* never closed import", "bad_import"},
      {"number as name", "import { 1A } from \"quillmere-native\";", "bad_import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rewrite(c.source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.expected);
  }
  auto second_line = rewrite("import {A} from \"quillmere-native\";\nimport {B} from \"os\";");
  ASSERT_FALSE(second_line);
  EXPECT_EQ(second_line.error().detail.rfind("line 2: ", 0), 0u) << second_line.error().detail;
}

}  // namespace
}  // namespace framework::js
