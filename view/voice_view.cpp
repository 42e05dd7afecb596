#include "view/voice_view.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "view/temp_dir.h"

namespace {

const char* const RECORDING_FILE = "recout.wav";

// Longest timer period the window service is asked for (about 24.8 days).
const std::int64_t MAX_TIMER_MS = 0x7FFFFFFF;

// recTime seconds as a timer period; a negative time ends at the first timer
// message, as 0 does.
UINT RecordingPeriod(LONG recTime) {
  std::int64_t ms = static_cast<std::int64_t>(recTime) * 1000;
  if (ms < 0) ms = 0;
  if (ms > MAX_TIMER_MS) ms = MAX_TIMER_MS;
  return static_cast<UINT>(ms);
}

}  // namespace

IMPLEMENT_DYNAMIC(CVoiceView, CDialog)

BEGIN_MESSAGE_MAP(CVoiceView, CDialog)
  ON_MESSAGE(CVoiceView::WM_PLAYEND, OnPlayEndNotify)
END_MESSAGE_MAP()

void CVoiceView::RegisterTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    DialogTemplate tmpl;
    tmpl.style = WS_CHILD | WS_VISIBLE | DS_SETFONT;
    tmpl.cx = 220;
    tmpl.cy = 67;
    tmpl.fontName = "MS Sans Serif";
    tmpl.fontSize = 9;
    RegisterDialogTemplate(IDD, tmpl);
  });
}

CVoiceView::CVoiceView() : CDialog(IDD, nullptr) {
  RegisterTemplate();
  // The learner waits for the comparison after a recording: both cores.
  SetTrackerThreads(2);
}

CVoiceView::~CVoiceView() {
  // No callback may reach this object once its own part is gone: stop both
  // sound threads first (each stop waits for a callback in progress).
  if (m_pSoundIn != nullptr) m_pSoundIn->Stop();
  if (m_pSoundOut != nullptr) m_pSoundOut->stop();
  // A window still open is destroyed while this part exists, so that its
  // buffers go through OnDestroy; the parent, being torn down with us, is
  // not asked for anything any more.
  m_bDestroying = true;
  if (GetSafeHwnd() != nullptr) DestroyWindow();
}

IVoiceViewParent* CVoiceView::GetParentControl() const {
  if (m_bDestroying || GetSafeHwnd() == nullptr) return nullptr;
  return dynamic_cast<IVoiceViewParent*>(GetParent());
}

void CVoiceView::DoDataExchange(CDataExchange*) {}

BOOL CVoiceView::OnInitDialog() {
  CDialog::OnInitDialog();
  m_nTimer = 0;
  AllocateBuffers();  // m_nSamples, m_pSamples, m_pOtherPitch, m_pMainPitch, m_nMainPitch
  return TRUE;
}

void CVoiceView::OnDestroy() {
  CDialog::OnDestroy();
  StopWave();
  ReleaseBuffers();
  m_nSamples = 0;
  m_nMainPitch = 0;
}

void CVoiceView::OnWaveRead() {
  if (GetSafeHwnd() != nullptr) Invalidate(TRUE);
}

void CVoiceView::PlayWave() {
  if (m_nState != STATE_IDLE || m_strCurFile.empty()) return;
  m_nState = STATE_PLAYING;
  if (StartPlayback(m_strCurFile.c_str()) == 0) m_nState = STATE_IDLE;
}

void CVoiceView::RecordWave() {
  if (m_nState != STATE_IDLE) return;
  m_nState = STATE_RECORDING;
  m_strCurFile = GetTempFilePath(RECORDING_FILE);
  // The previous take (a file or link, never a directory) is removed, not
  // truncated by the new one: ext4 writes a truncated file's data back when
  // it is closed (0.2-0.3 ms of the finishing for a 10 s take). A reader of
  // the previous take keeps it, and a take that cannot be created leaves no
  // earlier one to be scored as this one.
  std::error_code error;
  const auto type = std::filesystem::symlink_status(m_strCurFile, error).type();
  if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink)
    std::filesystem::remove(m_strCurFile, error);
  StartRecording(m_strCurFile.c_str());
  m_nSamples = 0;
  if (IVoiceViewParent* parent = GetParentControl())
    m_nTimer = SetTimer(RECORD_TIMER, RecordingPeriod(parent->GetRecTime()));
}

void CVoiceView::CompareWave() {
  if (m_nState != STATE_IDLE) return;
  m_strCurFile = GetTempFilePath(RECORDING_FILE);
  IVoiceViewParent* parent = GetParentControl();
  if (parent == nullptr) return;
  ReadWave(m_strCompFile, m_pSamples, m_nSamples);
  if (m_strCompFile.empty()) return;
  const float score = CompareWithFile(m_strCurFile);
  if ((parent = GetParentControl()) != nullptr) parent->FireResultPitch(score);
}

void CVoiceView::StopWave() {
  if (m_nTimer != 0) KillTimer(m_nTimer);
  m_nTimer = 0;
  if (GetParentControl() == nullptr) return;
  if (m_nState == STATE_RECORDING) {
    m_nState = STATE_IDLE;
    FinishRecording();
  } else {
    if (m_nState == STATE_PLAYING) m_nState = STATE_IDLE;
    StopPlayback();
  }
}

void CVoiceView::FinishRecording() {
  StopRecording();
  ReadWave(m_strCurFile, m_pSamples, m_nSamples);
  if (IVoiceViewParent* parent = GetParentControl()) parent->FireEndRec();
  // The EndRec handler may have changed the comparison file.
  if (m_strCompFile.empty()) return;
  const float score = CompareWithFile(m_strCompFile);
  if (IVoiceViewParent* parent = GetParentControl()) parent->FireResultPitch(score);
}

float CVoiceView::CompareWithFile(const std::string& path) { return ComparePitchWithFile(path.c_str()); }

void CVoiceView::OnTimer(UINT_PTR id) {
  if (m_nTimer != 0) KillTimer(m_nTimer);
  m_nTimer = 0;
  if (id == RECORD_TIMER && m_nState == STATE_RECORDING) {
    if (GetParentControl() != nullptr) FinishRecording();
    m_nState = STATE_IDLE;
  }
  CDialog::OnTimer(id);
}

void CVoiceView::OnPlaybackEnd() {
  m_nState = STATE_IDLE;
  // A null window would make this a message to the playback thread.
  if (HWND hwnd = GetSafeHwnd()) ::PostMessage(hwnd, WM_PLAYEND, 0, 0);
}

LRESULT CVoiceView::OnPlayEndNotify(WPARAM, LPARAM) {
  if (IVoiceViewParent* parent = GetParentControl()) parent->FireEndPlay();
  return 1;
}

BOOL CVoiceView::PreTranslateMessage(MSG* msg) {
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
      (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN))
    return TRUE;
  return CDialog::PreTranslateMessage(msg);
}
