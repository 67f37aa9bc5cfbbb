// pyshared::check_version, the import-time comparison of the interpreter's version with
// the 2.7 the modules are built for, driven with made-up version strings.

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pyshared.h"

namespace {

using Warnings = std::vector<std::pair<std::string, std::string>>;  // (category, text)

// Each test gets a fresh globals dict with a warnings recorder entered in SetUp and exited in
// TearDown.
class CheckVersion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The interpreter is started once per process; a later suite finding it running keeps it.
    if (Py_IsInitialized()) return;
    static char program[] = VADRO_PYTHON;
    Py_SetProgramName(program);
    Py_NoSiteFlag = 1;
    Py_InitializeEx(0);
  }

  // Runs statements in one namespace shared by the whole test.
  void Run(const char* code) {
    // On failure PyErr_Print also clears the error. The ASSERT then returns from Run before
    // Py_DECREF, which would otherwise be handed NULL.
    PyObject* result = PyRun_String(code, Py_file_input, globals_, globals_);
    if (!result) PyErr_Print();
    ASSERT_NE(result, nullptr) << code;
    Py_DECREF(result);
  }

  void SetUp() override {
    globals_ = PyDict_New();
    // Without __builtins__ the statements could not import anything.
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    // 'always' keeps repeated warnings from the same call site; otherwise later ones would be
    // dropped from log.
    Run("import warnings\n"
        "context = warnings.catch_warnings(record=True)\n"
        "log = context.__enter__()\n"
        "warnings.simplefilter('always')\n");
  }

  void TearDown() override {
    // Any exception a test left pending is cleared first, so the exit statement runs cleanly.
    // Exiting restores the filters, undoing the 'error' filter of a test.
    PyErr_Clear();
    Run("context.__exit__(None, None, None)\n");
    Py_CLEAR(globals_);
  }

  // What the warning machinery was handed so far.
  Warnings Logged() {
    Warnings out;
    // Borrowed reference, so it is not released.
    PyObject* log = PyDict_GetItemString(globals_, "log");
    for (Py_ssize_t i = 0; log && i < PyList_GET_SIZE(log); ++i) {
      PyObject* entry = PyList_GET_ITEM(log, i);
      PyObject* category = PyObject_GetAttrString(entry, "category");
      PyObject* message = PyObject_GetAttrString(entry, "message");
      PyObject* text = message ? PyObject_Str(message) : nullptr;
      // Python 2 reports built-in warning classes as "exceptions.RuntimeWarning". A failed lookup
      // shows "?".
      out.emplace_back(category ? reinterpret_cast<PyTypeObject*>(category)->tp_name : "?",
                       text ? PyString_AsString(text) : "?");
      Py_XDECREF(text);
      Py_XDECREF(message);
      Py_XDECREF(category);
    }
    return out;
  }

  PyObject* globals_ = nullptr;
};

std::string Mismatch(const std::string& name, const std::string& running) {
  return "compiletime version 2.7 of module '" + name + "' does not match runtime version " +
         running;
}

TEST_F(CheckVersion, SameMajorAndFirstMinorDigitIsSilent) {
  // Only the first three characters count, so "2.75.1" passes as "2.7".
  for (const char* version : {"2.7.18 (default, Jul  1 2022, 12:27:04) \n[GCC 10.2.1 20210110]",
                              "2.7", "2.75.1"}) {
    EXPECT_EQ(pyshared::check_version("Vadro.listados", version), 0) << version;
    EXPECT_FALSE(PyErr_Occurred()) << version;
  }
  EXPECT_EQ(Logged(), Warnings());
}

TEST_F(CheckVersion, OtherVersionsWarnWithTheirFirstThreeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.6.9", "2.6"}, {"3.7.3 (default)", "3.7"}, {"2.17.0", "2.1"}, {"2", "2"}};
  Warnings expected;
  for (const auto& c : cases) {
    EXPECT_EQ(pyshared::check_version("Vadro.listados", c.first), 0) << c.first;
    EXPECT_FALSE(PyErr_Occurred()) << c.first;
    expected.emplace_back("exceptions.RuntimeWarning", Mismatch("Vadro.listados", c.second));
  }
  EXPECT_EQ(Logged(), expected);
}

TEST_F(CheckVersion, LongModuleNamesAreCutToAHundredCharacters) {
  const std::string name(150, 'v');
  EXPECT_EQ(pyshared::check_version(name.c_str(), "2.6.9"), 0);
  const Warnings logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].second, Mismatch(name.substr(0, 100), "2.6"));
  // 35 fixed characters, a 100-character name, 33 more and "2.6" make 171, within the bound.
  EXPECT_LE(logged[0].second.size(), 199u);
}

TEST_F(CheckVersion, WarningTurnedIntoAnErrorFails) {
  Run("warnings.simplefilter('error')\n");
  // Under the 'error' filter the warning is raised instead, so check_version returns -1 with a
  // RuntimeWarning set and log stays empty.
  EXPECT_EQ(pyshared::check_version("Vadro.listados", "2.6.9"), -1);
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeWarning));
  PyObject *type, *value, *traceback;
  // Fetch takes the three references and clears the error. Normalize makes value an instance whose
  // str is the message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = PyObject_Str(value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(PyString_AsString(text)), Mismatch("Vadro.listados", "2.6"));
  Py_DECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  EXPECT_EQ(Logged(), Warnings());
}

}  // namespace
