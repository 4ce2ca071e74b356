// Every global script function is registered: the start-up's count line and
// "logs/functions.log" hold them all, with and without the debug functions.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/test_server.h"

namespace {

// What "logs/functions.log" lists with the debug functions: every function
// the server adds, and the standard ones it replaces.
const std::set<std::string> AllListed = {
    "AllConfigStrings", "AllConfigValues", "AllPlayers", "AllSyncDimensions", "AllSyncEntities",
    "AllSyncEntityValues", "AllSyncPeds", "AllSyncPlayers", "AllSyncVehicles", "CallFunctionFromScript",
    "CanWriteFiles", "ClearCommand", "CloseFile", "CreateAdvancedThread", "CreateBitfield", "CreateFolder",
    "CreateMatrix", "CreateSyncDimension", "CreateSyncEntity", "CreateSyncPed", "CreateSyncVehicle", "CreateThread",
    "CreateVector", "DeleteSyncDimension", "DeleteSyncEntity", "DidPlayerUseLauncher", "DoesAccountExist",
    "DoesCommandExist", "DoesPlayerHaveRole", "DontAutoStartScript", "FindFile", "FindFiles", "FlushFile",
    "GetAccurateTimer", "GetAreaFromPosition", "GetConfigBoolean", "GetConfigNumber", "GetConfigString",
    "GetConfigStrings", "GetConfigValue", "GetCurrentScript", "GetFrameTime", "GetHash", "GetHashString",
    "GetMatrixRotation", "GetMatrixString", "GetPackageFilePath", "GetPersistentDataTable", "GetPlayerAccountTable",
    "GetPlayerId", "GetPlayerIp", "GetPlayerName", "GetRawPersistentDataTable", "GetRegistry", "GetScriptCollection",
    "GetScriptConfig", "GetScriptEnvironment", "GetScriptFilePath", "GetScriptName", "GetScriptSharedTable",
    "GetSentBytes", "GetServerHz", "GetSyncActiveDimension", "GetSyncDimensionName", "GetSyncDimensionSpace",
    "GetSyncEntityArea", "GetSyncEntityDimension", "GetSyncEntityFromId", "GetSyncEntityId", "GetSyncEntityModel",
    "GetSyncEntityOwner", "GetSyncEntityPos", "GetSyncEntitySpace", "GetSyncEntityWaiting", "GetSyncMainDimension",
    "GetSyncPedVehicle", "GetSyncPlayerFromPed", "GetSyncPlayerPed", "GetSyncTablesPacked", "GetSyncTimer",
    "GetSyncVehiclePassenger",
    "GetSystemTimer", "GetThreadName", "GetThreadWait", "GetTimer", "GivePlayerAccountRole", "IdentityMatrix",
    "IsConfigMissing", "IsHash", "IsPlayerSignedIn", "IsPlayerValid", "IsScriptRunning", "IsScriptZipped",
    "IsSyncActive", "IsSyncDimensionValid", "IsSyncEntityValid", "IsSyncPedValid", "IsSyncVehicleValid",
    "IsSystemAccessAllowed", "IsThreadRunning", "KickPlayer", "LaunchScript", "LoadConfigFile", "LoadScript",
    "LoadTable", "LockSyncEntityOwner", "ObjectNameToHashID", "OpenFile", "OverrideAreaBox", "PackData", "PackTable",
    "PrintError", "PrintOutput", "PrintSpecial", "PrintWarning", "QuitServer", "ReadFile", "RegisterFunction",
    "RegisterLocalEventHandler", "RegisterNetworkEventHandler", "RemoveEventHandler", "RemovePlayerAccountRole",
    "RequireDependency", "RequireLoaderVersion", "RequireSync", "RequireSystemAccess", "RotateVector",
    "RotationMatrix", "RotationMatrix_X", "RotationMatrix_Y", "RotationMatrix_Z", "RunCommand", "RunLocalEvent", "Rx",
    "Ry", "Rz", "SavePersistentDataTables", "SavePlayerAccountTable", "SaveTable", "SeekFile", "SendNetworkEvent",
    "SetCommand", "SetSyncActiveDimension", "SetSyncEntityDimension", "SetSyncEntityModel", "SetSyncEntityPos",
    "SetSyncPedVehicle", "SetSyncPlayerPed", "StartScript", "StartVirtualScript", "StopCurrentScriptCollection",
    "TerminateCurrentScript", "TerminateCurrentThread", "TerminateScript", "TerminateThread", "TransposeMatrix",
    "UnlockSyncEntityOwner", "UnpackData", "UnpackTable", "ValidateSyncArea", "ValidateSyncModel", "ValidateSyncPos",
    "Wait", "WriteFile", "argerror", "dofile", "load", "loadfile", "loadstring", "mat1x2", "mat1x3", "mat1x4", "mat2",
    "mat2x1", "mat2x3", "mat2x4", "mat3", "mat3x1", "mat3x2", "mat3x4", "mat4", "mat4x1", "mat4x2", "mat4x3", "print",
    "require", "type2", "typerror", "utf8.char", "utf8.codepoint", "utf8.codes", "utf8.len", "utf8.offset", "vec2",
    "vec3", "vec4",
};
// These three names are the whole difference between the counts 190 and 187 below. A new debug
// function has to be added both here and to the full list; otherwise the runs without debug
// functions would expect it as well.
const std::set<std::string> DebugOnly = {"GetRegistry", "GetSyncEntityWaiting", "GetSyncTablesPacked"};
// Replacements of functions that Lua 5.0's base library already had: listed,
// not counted.
const std::set<std::string> Replaced = {"dofile", "load", "loadfile", "loadstring", "print", "require"};

// One server configuration and the number its start-up line must report. The count leaves out the
// replaced standard functions, so it is smaller than the number of names in the log.
struct CountCase {
    bool debug;
    bool sync;
    int count;
};

// Carries no state of its own; it only gives the parameterised test its CountCase.
class GlobalFunctionCount : public testing::TestWithParam<CountCase> {};

// Checks the same registration in two ways, by the printed number and by the names in the log. A
// function that is added, lost or renamed fails the comparison of names even when the total
// happens to stay the same.
TEST_P(GlobalFunctionCount, CountsAndListsEveryFunction)
{
    const CountCase& c = GetParam();
    // The dump option is on in every case, because the test reads the log it writes; the other two
    // options vary with the case.
    TestServer server(std::string("dev_dump_global_functions: true\nconsole_logging: true\n") +
                      (c.debug ? "dev_add_debug_functions: true\n" : "") + (c.sync ? "use_sync: true\n" : ""));
    testing::internal::CaptureStdout();
    bool started = server.start();
    // The capture ends before the first ASSERT, so that a failed start can't leave it open and its
    // output can be shown.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << out;
    EXPECT_NE(out.find(std::to_string(c.count) + " global functions (not counting ImportScript)\n"), std::string::npos)
        << out;

    std::set<std::string> listed;
    std::stringstream log(server.dir().read("logs/functions.log"));
    // One name per line. A set ignores the order of the lines, and a name listed twice counts
    // once.
    for (std::string line; std::getline(log, line);) listed.insert(line);
    std::set<std::string> expected;
    // Debug names are expected only when the option is on; no such exception is made for sync.
    for (const std::string& name : AllListed)
        if (c.debug || !DebugOnly.count(name)) expected.insert(name);
    // Compares in both directions: a missing name fails, and so does an unexpected one.
    EXPECT_EQ(listed, expected);
    // Ties the name lists to the number. With debug functions 196 names less the 6 replacements
    // make 190; without them 193 less 6 make 187. The subtraction holds because each replaced name
    // is in the full list and none is a debug function.
    EXPECT_EQ(expected.size() - Replaced.size(), size_t(c.count));
}

// All four combinations of the two options. use_sync changes neither the count nor the names: the
// sync functions are registered even when sync is off, so scripts find them on every server.
INSTANTIATE_TEST_SUITE_P(Servers, GlobalFunctionCount,
                         testing::Values(CountCase {false, false, 187}, CountCase {true, false, 190},
                                         CountCase {false, true, 187}, CountCase {true, true, 190}));

}  // namespace
