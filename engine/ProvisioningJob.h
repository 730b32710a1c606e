#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "expression/ExpressionResolver.h"
#include "platform/Export.h"
#include "platform/KtEventLoop.h"
#include "platform/KtFunction.h"
#include "platform/KtList.h"
#include "platform/Shell.h"
#include "platform/String.h"
#include "platform/UriUtil.h"
#include "platform/XCode.h"
#include "transfer/ProvisioningCredentials.h"

class ProvisioningHttpClient;

// The base of every transfer: one object per transfer, built by the management process and
// started with execute(). It walks the locations, runs the per-protocol transfer, hands a finished
// file to the derived job through the virtual hooks and reports one final result to the handler.
//
// Threading: execute() and every callback run on the job's event loop; the fields need no lock.
// Destroying a running job cancels it silently: no callback reaches the handler afterwards.
class PROV_API ProvisioningJob {
  public:
    enum ReloadType : unsigned int { Immediate = 0, Graceful = 1, Deferred = 2, None = 3 };
    enum Direction : unsigned int { Download = 0, Upload = 1 };
    enum ImageAction : unsigned int {
        NoAction = 0,
        UpdateImageInfo = 1,
        SwapNextImage = 2,
        SetNextToInactive = 3,
    };

    // Implemented by the management process.
    class PROV_API CallbackHandler {
      public:
        virtual ~CallbackHandler() = default;
        // Called exactly once per started job, on the job's event loop, with the final result.
        // The job is alive during the call; the handler may destroy it afterwards.
        virtual void jobFinished(ProvisioningJob& job, XCode result) = 0;
    };

    static constexpr unsigned int MAX_LOCATIONS_TRIED = 30;

    ProvisioningJob(KtEventLoop& loop, const String& name, ReloadType reloadType,
                    Direction direction, bool compare, const KtList<String>& locations,
                    const ProvisioningCredentials& credentials, ExpressionResolver& resolver,
                    CallbackHandler& handler);
    virtual ~ProvisioningJob();
    ProvisioningJob(const ProvisioningJob&) = delete;
    ProvisioningJob& operator=(const ProvisioningJob&) = delete;

    // Starts the job; called once. An error means the job has already finished (the handler was
    // told before this returns); success means a transfer runs and the result comes later.
    [[nodiscard]] XCode execute();
    // The three HTTPS settings, passed unchanged to the HTTP client; call before execute().
    void setAuthentication(const String& auth1, const String& auth2, const String& auth3);

    static ReloadType STRING_TO_RELOAD_TYPE(const String& text);
    static const char* RELOAD_TYPE_TO_STRING(ReloadType reloadType);
    static const char* IMAGE_ACTION_TO_STRING(ImageAction imageAction);
    // Reads a file of the work directory whole. Links, special files and files with more than
    // one link are refused unread, as files that cannot be read: with the message `failure`.
    // A file over `cap` bytes is refused with "<failure>: FILE TOO LARGE: ...".
    [[nodiscard]] static XCode READ_WORK_FILE(const String& path, String& content, std::size_t cap,
                                              const char* failure);

    // What the handler reads after jobFinished.
    const String& getName() const { return name; }
    ReloadType getReloadType() const { return reloadType; }
    ImageAction getImageAction() const { return imageAction; }
    bool getActivationFlag() const { return activationFlag; }
    bool getPostUpgradeFlag() const { return postUpgradeFlag; }
    bool isFollowUpPending() const { return followUpPending; }
    const KtList<String>& getFollowUpArguments() const { return followUpArguments; }
    const String& getFollowUpMode() const { return followUpMode; }
    const String& getFollowUpCommand() const { return followUpCommand; }
    const String& getDownloadLocation() const { return downloadLocation; }
    const String& getUploadLocation() const { return uploadLocation; }
    const String& getOutFile() const { return outFile; }
    bool isComparisonAllowed() const { return comparisonAllowed; }
    bool isAsyncPending() const { return asyncPending; }
    unsigned int getLocationsTried() const { return locationsTried; }

  protected:
    // Called by a derived job's constructor: execute() then ends the job at once with `reason`,
    // reported like any failure to start, before anything is looked up or transferred. Not a
    // virtual hook, so that the hooks keep the order the management process knows.
    void refuseToStart(const XCode& reason);
    // Hooks of the derived jobs; the defaults fail.
    // After a download location failed (not after a redirect, not for uploads).
    [[nodiscard]] virtual XCode onFailedFileDownload();
    // Once the file lies complete in outFile.
    [[nodiscard]] virtual XCode onSuccessfulFileDownload();
    // At the start of an upload job: put the file to send into outFile.
    [[nodiscard]] virtual XCode getFileForUpload();
    // One transfer-log line on MON_XFER.
    virtual void addXferLogEntry(const String& result, const String& detail);

    void onJobFinished(XCode result);
    // For jobs that went on asynchronously: the final result, once; later calls are ignored.
    void notifyAsyncJobFinished(XCode result);
    [[nodiscard]] XCode resolveLocationExpressions(String& location);
    [[nodiscard]] XCode createOutFile(const String& path);
    void removeOutFile();
    // The name of the work file for a location's path (as split): the last segment of the path
    // without its query and fragment, cut at the first ";". Empty for a folder.
    static String WORK_FILE_NAME(const String& path);
    // The user and password held for `origin` (UriUtil::buildOrigin): a location's login given
    // for that origin, else realmUser and realmPassword when they may go there, else both empty.
    void heldCredentialsFor(const String& origin, String& user, String& password) const;
    void setProvisioningSubsystemStatus(bool busy) { SET_SUBSYSTEM_STATUS(busy); }
    // Touches no job: usable after the handler has destroyed the job.
    static void SET_SUBSYSTEM_STATUS(bool busy);

    // The location walk.
    [[nodiscard]] XCode downloadFromCurrentLocation();
    [[nodiscard]] XCode uploadFromCurrentLocation();
    void onCurrentDownloadLocationFinished(XCode result);
    void onCurrentUploadLocationFinished(XCode result);

    // TFTP.
    [[nodiscard]] XCode startFileDownloadTftp(unsigned int port, const String& path,
                                              const String& host);
    [[nodiscard]] XCode startFileUploadTftp(unsigned int port, const String& path,
                                            const String& host);
    void onFileDownloadTftpResult(XCode result, String output);
    void onFileUploadTftpResult(XCode result, String output);
    void onFileDownloadTftpOutput(String text);
    void onFileUploadTftpOutput(String text);

    // HTTP and HTTPS.
    [[nodiscard]] XCode startFileDownloadHttp(unsigned int port, const String& path,
                                              const String& host);
    [[nodiscard]] XCode startFileDownloadHttps(unsigned int port, const String& path,
                                               const String& host);
    [[nodiscard]] XCode startFileUploadHttp(unsigned int port, const String& path,
                                            const String& host);
    [[nodiscard]] XCode startFileUploadHttps(unsigned int port, const String& path,
                                             const String& host);
    void onFileDownloadHttpResult(String uri, String host, unsigned int port, XCode result);
    void onFileDownloadHttpsResult(String uri, String host, unsigned int port, XCode result);
    void onFileDownloadHttpResultDontAuth(String uri, String host, unsigned int port, XCode result);
    void onFileDownloadHttpsResultDontAuth(String uri, String host, unsigned int port,
                                           XCode result);

    // Fields, in the order the device's management process knows them.
    KtEventLoop& eventLoop;
    String name;
    bool compareWithStored;
    ReloadType reloadType;
    Direction direction;
    KtList<String> locations;
    ProvisioningCredentials credentials;
    String downloadLocation;
    String uploadLocation;
    String redirectLocation;
    String outFile;
    bool comparisonAllowed = true;
    ImageAction imageAction = NoAction;
    bool activationFlag = false;
    bool postUpgradeFlag = false;
    bool asyncPending = false;
    unsigned int port = 0;
    String host;
    String path;
    unsigned int protocol = 0;
    String realmUser;
    String realmPassword;
    String authParam1;
    String authParam2;
    String authParam3;
    bool followUpPending = false;
    KtList<String> followUpArguments;
    String followUpMode;
    String followUpCommand;
    ExpressionResolver* expressionResolver;
    CallbackHandler* callbackHandler;
    unsigned int locationsTried = 0;
    std::unique_ptr<ProvisioningHttpClient> httpClient;
    std::unique_ptr<Kt::Future<String>> tftpFuture;
    // Beyond the fields above, which the management process knows: where realmUser and
    // realmPassword were obtained (UriUtil::buildOrigin). They go to no other origin.
    String realmOrigin;
    // The login written into the current location ("http://user:password@host/"), decoded; set
    // by the walk for every location. The location fields show it masked; it is in no log line.
    UriUtil::Login locationLogin;
    // The login of the last HTTP(S) location that carried one and the origin it was given for.
    // Held like realmUser and realmPassword, but in preference to them: the authenticated retry
    // to that origin sends it without looking the realm up, and it goes to no other origin.
    UriUtil::Login heldLogin;
    String heldLoginOrigin;

  private:
    // Set by execute(), cleared when the handler is told: a job destroyed while it is set was
    // cancelled and cleans up after itself.
    bool reportPending = false;
    // Success unless a derived constructor refused the start (refuseToStart).
    XCode startRefusal;
    // Ends the running transfer, if any, and waits until its child has been reaped; then removes
    // the work file of a download. Nothing writes the work file after this returns.
    void abandonTransfer();

    // The running tftp command's callbacks. The job holds them so that they die with it: a
    // destroyed job cancels deliveries still queued and is never called late.
    Kt::Shell::ResultCallback tftpResultCallback;
    Kt::Shell::OutputCallback tftpOutputCallback;
    // Passwords obtained for HTTPS challenges: never sent over plain HTTP by this job.
    std::vector<String> httpsPasswords;

    // Resolves and splits `location` (downloadLocation or uploadLocation) into `parts`, sets
    // locationLogin, and leaves `location` with its login masked, whatever the outcome.
    [[nodiscard]] XCode takeLocation(String& location, UriUtil::Parts& parts);
    // Holds the current location's login, if any, for the origin of the request about to start.
    // Refused when wget's private configuration could not carry it unaltered.
    [[nodiscard]] XCode holdLocationLogin(bool https, const String& host, unsigned int port);
    // `uri` as the log shows it: marked when the current location carries a login.
    String shownUri(const String& uri) const;
    // Pops locations until one transfer starts; the last start error when none does.
    [[nodiscard]] XCode startFirstTransfer(bool upload);
    // The walk on after a finished attempt (steps shared by both directions).
    void walkOnAfterFailure(XCode result, bool upload);
    [[nodiscard]] XCode startHttpDownload(bool https, unsigned int port, const String& path,
                                          const String& host);
    // Looks up the challenged realm's credentials for a request to `httpHost` and chooses what
    // the authenticated retry sends to `origin`.
    void chooseRetryCredentials(bool https, const String& origin, const String& httpHost,
                                const String& realm, String& user, String& password);
    void onHttpFirstAttemptResult(bool https, const String& uri, const String& host,
                                  unsigned int port, XCode result);
    void onHttpFinalResult(bool https, const String& uri, const String& host, unsigned int port,
                           XCode result);
};
