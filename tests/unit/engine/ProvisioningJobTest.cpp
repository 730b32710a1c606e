#include "engine/ProvisioningJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/Monitors.h"
#include "platform/StatusDb.h"
#include "platform/SystemStatus.h"
#include "platform/simulated/DeviceDirectory.h"
#include "platform/testing/StatusDbHooks.h"
#include "support/CaptureMonitor.h"
#include "support/TempDir.h"

namespace {

using provtest::CaptureMonitor;

struct RecordingHandler : ProvisioningJob::CallbackHandler {
    void jobFinished(ProvisioningJob& job, XCode result) override {
        jobs.push_back(&job);
        results.push_back(result);
    }
    std::vector<ProvisioningJob*> jobs;
    std::vector<XCode> results;
};

struct RecordingStatus : ISystemStatus {
    XCode setSubsystemBusy(unsigned int subsystem, bool busy) override {
        calls.emplace_back(subsystem, busy);
        return testExpression(true);
    }
    std::vector<std::pair<unsigned int, bool>> calls;
};

// Opens the protected members that the tests drive directly.
class TestJob : public ProvisioningJob {
  public:
    using ProvisioningJob::createOutFile;
    using ProvisioningJob::notifyAsyncJobFinished;
    using ProvisioningJob::onFailedFileDownload;
    using ProvisioningJob::onSuccessfulFileDownload;
    using ProvisioningJob::ProvisioningJob;
    using ProvisioningJob::removeOutFile;
    using ProvisioningJob::WORK_FILE_NAME;
    void setAsyncPending(bool pending) { asyncPending = pending; }
    void setNames(const String& from, const String& to) {
        downloadLocation = from;
        uploadLocation = to;
    }
    void logTransfer(const String& result, const String& detail) {
        addXferLogEntry(result, detail);
    }
    // An upload sends this file; without one the base's hook fails.
    void setUploadFile(const String& file) { uploadFile = file; }
    XCode getFileForUpload() override {
        if (uploadFile.isEmpty()) {
            return ProvisioningJob::getFileForUpload();
        }
        outFile = uploadFile;
        return testExpression(true);
    }

  private:
    String uploadFile;
};

class ProvisioningJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Device::SET_ROOT(device.path().c_str());
        ASSERT_TRUE(Device::PREPARE().isSuccess());
        DB::Table::ProvisioningStatusHooks::RESET();
        DRIVER::INSTANCE().unregisterAll();
        MON_PROV = &prov;
        MON_XFER = &xfer;
    }
    void TearDown() override {
        MON_PROV = nullptr;
        MON_XFER = nullptr;
        DRIVER::INSTANCE().unregisterAll();
        DB::Table::ProvisioningStatusHooks::RESET();
    }
    std::unique_ptr<TestJob> makeJob(
        KtList<String> locations,
        ProvisioningJob::Direction direction = ProvisioningJob::Download) {
        return std::make_unique<TestJob>(loop, "unit", ProvisioningJob::None, direction, false,
                                         locations, credentials, resolver, handler);
    }

    provtest::TempDir device{"prov-engine"};
    KtEventLoop loop;
    ProvisioningCredentials credentials;
    ExpressionResolver resolver;
    RecordingHandler handler;
    CaptureMonitor prov{"PROV"};
    CaptureMonitor xfer{"XFER"};
};

TEST_F(ProvisioningJobTest, emptyLocationListFailsBeforeTheStatusLookup) {
    DB::Table::ProvisioningStatusHooks::SET_AVAILABLE(false);
    auto status = std::make_shared<RecordingStatus>();
    DRIVER::INSTANCE().registerInterface(DID_SystemStatus(), "main", status);
    auto job = makeJob({});
    XCode result = job->execute();
    EXPECT_EQ(result.getValue(), 0x7FFFFFFFu);
    EXPECT_EQ(result.getString(), "NO LOCATIONS CONFIGURED");
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].getString(), "NO LOCATIONS CONFIGURED");
    EXPECT_EQ(handler.jobs[0], job.get());
    ASSERT_EQ(status->calls.size(), 2u);
    EXPECT_EQ(status->calls[0], std::make_pair(1u, true));
    EXPECT_EQ(status->calls[1], std::make_pair(1u, false));
    EXPECT_TRUE(prov.contains("[unit] Starting execution"));
    EXPECT_EQ(prov.levelOf("[unit] EXECUTION FAILED: NO LOCATIONS CONFIGURED (0x7FFFFFFF)"), 3);
}

TEST_F(ProvisioningJobTest, failedStatusLookupFailsTheJobWithItsCode) {
    DB::Table::ProvisioningStatusHooks::SET_AVAILABLE(false);
    auto job = makeJob({"tftp://127.0.0.1/x.cfg"});
    XCode result = job->execute();
    EXPECT_TRUE(result.isErr());
    EXPECT_NE(result.getString(), "NO LOCATIONS CONFIGURED");
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0], result);
}

TEST_F(ProvisioningJobTest, invalidDirectionNamesTheValue) {
    auto job = makeJob({"tftp://127.0.0.1/x.cfg"}, static_cast<ProvisioningJob::Direction>(7));
    XCode result = job->execute();
    EXPECT_EQ(result.getString(), "INVALID DIRECTION 7");
    EXPECT_EQ(handler.results.size(), 1u);
}

TEST_F(ProvisioningJobTest, threeLocationsThatCannotStartAreTriedInOrderAndTheLastErrorWins) {
    auto job = makeJob({"ftp://127.0.0.1/a.cfg", "http:/broken", "tftp://$(nosuch)/c.cfg"});
    XCode result = job->execute();
    EXPECT_TRUE(result.isErr());
    EXPECT_EQ(result.getString(), "CANNOT RESOLVE ALL EXPRESSIONS");
    int first = prov.find("Trying to download from location ftp://127.0.0.1/a.cfg");
    int second = prov.find("Trying to download from location http:/broken");
    int third = prov.find("Trying to download from location tftp://$(nosuch)/c.cfg");
    ASSERT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].getString(), "CANNOT RESOLVE ALL EXPRESSIONS");
    // Starts that fail at once are not counted as tried locations.
    EXPECT_EQ(job->getLocationsTried(), 0u);
}

TEST_F(ProvisioningJobTest, unsupportedSchemeIsNamedInCapitals) {
    auto job = makeJob({"ftp://127.0.0.1/a.cfg"});
    XCode result = job->execute();
    EXPECT_EQ(result.getString(), "PROTOCOL FTP NOT SUPPORTED");
}

TEST_F(ProvisioningJobTest, reloadTypeConversions) {
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE("immediate"), ProvisioningJob::Immediate);
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE("graceful"), ProvisioningJob::Graceful);
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE("deferred"), ProvisioningJob::Deferred);
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE("Immediate"), ProvisioningJob::None);
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE(""), ProvisioningJob::None);
    EXPECT_EQ(ProvisioningJob::STRING_TO_RELOAD_TYPE("none"), ProvisioningJob::None);
    EXPECT_STREQ(ProvisioningJob::RELOAD_TYPE_TO_STRING(ProvisioningJob::Immediate), "immediate");
    EXPECT_STREQ(ProvisioningJob::RELOAD_TYPE_TO_STRING(ProvisioningJob::None), "none");
    EXPECT_EQ(ProvisioningJob::RELOAD_TYPE_TO_STRING(static_cast<ProvisioningJob::ReloadType>(4)),
              ERROR::INVALID);
}

TEST_F(ProvisioningJobTest, imageActionConversions) {
    EXPECT_STREQ(ProvisioningJob::IMAGE_ACTION_TO_STRING(ProvisioningJob::NoAction), "No Action");
    EXPECT_STREQ(ProvisioningJob::IMAGE_ACTION_TO_STRING(ProvisioningJob::UpdateImageInfo),
                 "Update Image Info");
    EXPECT_STREQ(ProvisioningJob::IMAGE_ACTION_TO_STRING(ProvisioningJob::SwapNextImage),
                 "Swap Next Image");
    EXPECT_STREQ(ProvisioningJob::IMAGE_ACTION_TO_STRING(ProvisioningJob::SetNextToInactive),
                 "Set Next To Inactive");
    EXPECT_STREQ(
        ProvisioningJob::IMAGE_ACTION_TO_STRING(static_cast<ProvisioningJob::ImageAction>(9)),
        "(invalid)");
}

TEST_F(ProvisioningJobTest, defaultHooksFailWithTheirMessages) {
    auto job = makeJob({});
    XCode failed = job->onFailedFileDownload();
    XCode downloaded = job->onSuccessfulFileDownload();
    XCode upload = job->getFileForUpload();
    EXPECT_EQ(failed.getString(), "ACTION FOR FAIL NOT IMPLEMENTED");
    EXPECT_EQ(downloaded.getString(), "ACTION FOR DOWNLOADED FILE NOT IMPLEMENTED");
    EXPECT_EQ(upload.getString(), "GATERHING FILE FOR UPLOADING NOT IMPLEMENTED");
    EXPECT_EQ(upload.getValue(), 0x7FFFFFFFu);
}

TEST_F(ProvisioningJobTest, uploadJobWithoutFileForUploadFails) {
    auto job = makeJob({"tftp://127.0.0.1/up.cfg"}, ProvisioningJob::Upload);
    XCode result = job->execute();
    EXPECT_EQ(result.getString(), "GATERHING FILE FOR UPLOADING NOT IMPLEMENTED");
    ASSERT_EQ(handler.results.size(), 1u);
}

TEST_F(ProvisioningJobTest, secondAsyncNotificationDoesNothing) {
    auto job = makeJob({});
    job->setAsyncPending(true);
    job->notifyAsyncJobFinished(testExpression(true));
    job->notifyAsyncJobFinished(testExpression(false));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_TRUE(handler.results[0].isSuccess());
    EXPECT_FALSE(job->isAsyncPending());
}

TEST_F(ProvisioningJobTest, asyncNotificationLogsNothing) {
    auto job = makeJob({});
    job->setAsyncPending(true);
    job->notifyAsyncJobFinished(testExpression(false).setString("BROKEN"));
    EXPECT_FALSE(prov.contains("EXECUTION FAILED"));
    ASSERT_EQ(handler.results.size(), 1u);
}

TEST_F(ProvisioningJobTest, withoutStatusInterfaceJobsRunWithoutError) {
    auto job = makeJob({});
    EXPECT_EQ(job->execute().getString(), "NO LOCATIONS CONFIGURED");
    EXPECT_EQ(handler.results.size(), 1u);
}

TEST_F(ProvisioningJobTest, onlyTheLastOfTwoStatusInterfacesIsTold) {
    auto first = std::make_shared<RecordingStatus>();
    auto second = std::make_shared<RecordingStatus>();
    DRIVER::INSTANCE().registerInterface(DID_SystemStatus(), "a", first);
    DRIVER::INSTANCE().registerInterface(DID_SystemStatus(), "b", second);
    auto job = makeJob({});
    static_cast<void>(job->execute());
    EXPECT_TRUE(first->calls.empty());
    EXPECT_EQ(second->calls.size(), 2u);
}

TEST_F(ProvisioningJobTest, constructorCopiesLocationsAndLogsNothing) {
    KtList<String> locations{"tftp://a/1", "tftp://b/2"};
    auto job = makeJob(locations);
    locations.pushBack("tftp://c/3");
    EXPECT_TRUE(prov.lines().empty());
    EXPECT_EQ(job->getOutFile(), "/tmp/provisioning/file");
    EXPECT_TRUE(job->isComparisonAllowed());
}

// Work file.
TEST_F(ProvisioningJobTest, folderLocationIsRefusedAndLeavesNoWorkFile) {
    auto job = makeJob({});
    XCode result = job->createOutFile("/dir/");
    EXPECT_EQ(result.getString(), "INVALID LOCATION: Cannot download folder");
    EXPECT_TRUE(job->getOutFile().isEmpty());
    job->removeOutFile();  // does nothing
}

TEST_F(ProvisioningJobTest, pathWithoutSlashIsTheFileName) {
    auto job = makeJob({});
    ASSERT_TRUE(job->createOutFile("engine-unit-plain.txt").isSuccess());
    EXPECT_EQ(job->getOutFile(), "/tmp/provisioning/engine-unit-plain.txt");
    EXPECT_TRUE(
        provtest::fileExists(Device::MAP_PATH("/tmp/provisioning/engine-unit-plain.txt").str()));
    job->removeOutFile();
    EXPECT_FALSE(
        provtest::fileExists(Device::MAP_PATH("/tmp/provisioning/engine-unit-plain.txt").str()));
}

TEST_F(ProvisioningJobTest, parametersAfterSemicolonAreCutOff) {
    auto job = makeJob({});
    ASSERT_TRUE(job->createOutFile("/a/engine-unit-b.cfg;type=i").isSuccess());
    EXPECT_EQ(job->getOutFile(), "/tmp/provisioning/engine-unit-b.cfg");
    job->removeOutFile();
}

TEST_F(ProvisioningJobTest, folderBeforeSemicolonIsRefusedEvenWithTextAfterIt) {
    auto job = makeJob({});
    EXPECT_EQ(job->createOutFile("/a/;x=1").getString(),
              "INVALID LOCATION: Cannot download folder");
    EXPECT_TRUE(job->getOutFile().isEmpty());
}

// The old file is not truncated: the name gets a fresh, empty file for the transfer to write,
// and whoever still holds the old file sees its content whole.
TEST_F(ProvisioningJobTest, existingLongerWorkFileIsNotTruncated) {
    const std::string file = Device::MAP_PATH("/tmp/provisioning/engine-unit-long.cfg").str();
    provtest::writeFile(file, "0123456789");
    const int old = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    auto job = makeJob({});
    ASSERT_TRUE(job->createOutFile("/engine-unit-long.cfg").isSuccess());
    EXPECT_EQ(provtest::readFile(file), "");
    char content[16] = {};
    EXPECT_EQ(::pread(old, content, sizeof content, 0), 10);
    EXPECT_STREQ(content, "0123456789");
    ::close(old);
    job->removeOutFile();
}

TEST_F(ProvisioningJobTest, uncreatableWorkFileNamesThePath) {
    provtest::makeDirs(Device::MAP_PATH("/tmp/provisioning/engine-unit-dir").str());
    auto job = makeJob({});
    XCode result = job->createOutFile("/srv/engine-unit-dir");
    EXPECT_TRUE(result.isErr());
    EXPECT_EQ(result.getString(), "FAILED TO CREATE FILE: /tmp/provisioning/engine-unit-dir");
    EXPECT_TRUE(job->getOutFile().isEmpty());
}

TEST_F(ProvisioningJobTest, transferLogLineWithAndWithoutDetail) {
    auto job = makeJob({});
    job->setNames("tftp://h/a.cfg", "startup-config");
    job->logTransfer("succeeded", "");
    job->logTransfer("succeeded", "(42 bytes)");
    EXPECT_EQ(xfer.indexOf("unit : tftp://h/a.cfg -> startup-config : succeeded"), 0);
    EXPECT_EQ(xfer.indexOf("unit : tftp://h/a.cfg -> startup-config (42 bytes) : succeeded"), 1);
    EXPECT_EQ(xfer.levelOf("unit : tftp://h/a.cfg -> startup-config : succeeded"), 6);
}

// The work file takes the last segment of the path: never the query, never the fragment.
struct NamedPath {
    const char* path;
    const char* name;  // empty: a folder
};

void PrintTo(const NamedPath& c, std::ostream* out) {
    *out << c.path;
}

class WorkFileNameTest : public ::testing::TestWithParam<NamedPath> {};

TEST_P(WorkFileNameTest, isTheLastSegmentOfThePathAlone) {
    EXPECT_EQ(TestJob::WORK_FILE_NAME(GetParam().path), String(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkFileNameTest,
    ::testing::Values(NamedPath{"/a/b.cfg;type=i", "b.cfg"}, NamedPath{"file.txt", "file.txt"},
                      NamedPath{"/dir/", ""}, NamedPath{"/a/;x=1", ""},
                      NamedPath{"/gen.php?mac=001122", "gen.php"}, NamedPath{"/dir/?x=1", ""},
                      NamedPath{"/fw/image.tar?build=7", "image.tar"},
                      NamedPath{"/fw/get.php?f=image.tar", "get.php"},
                      NamedPath{"/fw/get.php?f=a/image.manifest", "get.php"},
                      NamedPath{"/x.cfg#part", "x.cfg"}, NamedPath{"/x.cfg#a/b.cfg", "x.cfg"},
                      NamedPath{"/a/b.cfg;type=i?x=/c.cfg", "b.cfg"},
                      NamedPath{"/a/b.cfg?x=;y", "b.cfg"}, NamedPath{"?x=1", ""},
                      NamedPath{"#top", ""}, NamedPath{"", ""}));

TEST_F(ProvisioningJobTest, queryNamesNoWorkFile) {
    auto job = makeJob({});
    ASSERT_TRUE(job->createOutFile("/engine-unit-gen.php?mac=001122&f=/x.cfg").isSuccess());
    EXPECT_EQ(job->getOutFile(), "/tmp/provisioning/engine-unit-gen.php");
    job->removeOutFile();
}

TEST_F(ProvisioningJobTest, folderWithAQueryIsRefused) {
    auto job = makeJob({});
    EXPECT_EQ(job->createOutFile("/dir/?x=1").getString(),
              "INVALID LOCATION: Cannot download folder");
    EXPECT_TRUE(job->getOutFile().isEmpty());
}

// A location's login, wherever the location shows, is masked; locations that cannot start show
// it on every line they reach. None of these starts a tool.
struct MaskedStart {
    const char* name;
    const char* location;
    const char* shown;
    const char* error;
};

void PrintTo(const MaskedStart& c, std::ostream* out) {
    *out << c.name;
}

class LocationLoginTest : public ProvisioningJobTest,
                          public ::testing::WithParamInterface<MaskedStart> {};

TEST_P(LocationLoginTest, isMaskedInEveryLineAndRecord) {
    const MaskedStart& c = GetParam();
    auto job = makeJob({c.location});
    XCode result = job->execute();
    EXPECT_EQ(result.getString(), String(c.error));
    EXPECT_EQ(job->getDownloadLocation(), String(c.shown));
    EXPECT_GE(prov.indexOf(std::string("[unit] Trying to download from location ") + c.shown), 0)
        << prov.dump();
    EXPECT_GE(prov.indexOf(std::string("[unit] EXECUTION FAILED: ") + c.error + " (0x7FFFFFFF)"), 0)
        << prov.dump();
    EXPECT_FALSE(prov.contains("S3cret")) << prov.dump();
    EXPECT_FALSE(xfer.contains("S3cret")) << xfer.dump();
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0].getString().indexOf("S3cret"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocationLoginTest,
    ::testing::Values(
        MaskedStart{"tftpRefusesALogin", "tftp://user:S3cret@127.0.0.1/x.cfg",
                    "tftp://***@127.0.0.1/x.cfg",
                    "INVALID LOCATION: TFTP cannot send a user or password"},
        MaskedStart{"unsupportedScheme", "ftp://user:S3cret@127.0.0.1/x.cfg",
                    "ftp://***@127.0.0.1/x.cfg", "PROTOCOL FTP NOT SUPPORTED"},
        MaskedStart{"badPort", "http://user:S3cret@127.0.0.1:bad/x.cfg",
                    "http://***@127.0.0.1:bad/x.cfg",
                    "Invalid URI 'http://***@127.0.0.1:bad/x.cfg': invalid port 'bad'"},
        MaskedStart{"rawHashInPassword", "http://user:S3c#ret@127.0.0.1/x.cfg",
                    "http://***@127.0.0.1/x.cfg",
                    "Invalid URI 'http://***@127.0.0.1/x.cfg': '?' or '#' before the '@' of a "
                    "login (percent-encode it)"},
        MaskedStart{"blankAroundPassword", "http://user:%20S3cret@127.0.0.1/x.cfg",
                    "http://***@127.0.0.1/x.cfg", "WHITE SPACE AROUND WGET CREDENTIALS"},
        MaskedStart{"lineBreakInPassword", "https://user:S3cret%0Ax@127.0.0.1/x.cfg",
                    "https://***@127.0.0.1/x.cfg", "INVALID CHARACTER IN WGET CREDENTIALS"},
        MaskedStart{"lineBreakInUser", "http://us%0Der:S3cret@127.0.0.1/x.cfg",
                    "http://***@127.0.0.1/x.cfg", "INVALID CHARACTER IN WGET CREDENTIALS"}),
    [](const ::testing::TestParamInfo<MaskedStart>& test) { return std::string(test.param.name); });

TEST_F(ProvisioningJobTest, tftpRefusesAQueryAndNamesWhy) {
    auto job = makeJob({"tftp://127.0.0.1/gen.php?mac=001122"});
    XCode result = job->execute();
    EXPECT_EQ(result.getString(), "INVALID LOCATION: TFTP cannot send a query");
    EXPECT_EQ(job->getDownloadLocation(), "tftp://127.0.0.1/gen.php?mac=001122");
}

TEST_F(ProvisioningJobTest, tftpUploadRefusesALoginAndAQuery) {
    for (const char* location : {"tftp://user:S3cret@127.0.0.1/up.cfg", "tftp://127.0.0.1/up?x"}) {
        auto job = makeJob({location}, ProvisioningJob::Upload);
        job->setUploadFile("/tmp/provisioning/engine-unit-up.cfg");
        XCode result = job->execute();
        EXPECT_EQ(result.getString().indexOf("INVALID LOCATION: TFTP cannot send a "), 0)
            << location << ": " << result.toString().c_str();
    }
    EXPECT_FALSE(prov.contains("S3cret")) << prov.dump();
}

TEST_F(ProvisioningJobTest, nullMonitorsLogNothingAndDoNotCrash) {
    MON_PROV = nullptr;
    MON_XFER = nullptr;
    auto job = makeJob({});
    job->logTransfer("succeeded", "");
    EXPECT_EQ(job->execute().getString(), "NO LOCATIONS CONFIGURED");
}

}  // namespace
