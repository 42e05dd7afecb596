// CVoiceView: the child window of the control that records, plays, compares
// and draws. A modeless dialog from template 201 that is also the sound
// engine (its capture and playback threads live as long as the view) and
// holds the analysis buffers.
//
// Everything runs on the thread that owns the window, except OnPlaybackEnd,
// which the engine calls on the playback thread (or inside StartPlayback);
// m_nState is therefore atomic. Settings and events go through the parent
// window when it is an IVoiceViewParent; without one, recording runs without
// a timer, stopping only kills the timer, comparing only names the recording,
// no event is fired and nothing is drawn.
#pragma once

#include <atomic>
#include <string>

#include "audio/sound_engine.h"
#include "platform/win/dialog.h"
#include "view/view_parent.h"
#include "view/voice_analysis.h"

class CVoiceView : public CDialog, public CSoundEngine, public CVoiceAnalysis {
  DECLARE_DYNAMIC(CVoiceView)
 public:
  enum { IDD = 201 };  // dialog template of the view

  enum {
    STATE_IDLE = 0,
    STATE_PLAYING = 1,
    STATE_RECORDING = 2,
  };

  static constexpr UINT_PTR RECORD_TIMER = 1;
  static constexpr UINT WM_PLAYEND = WM_USER + 1000;

  CVoiceView();
  ~CVoiceView() override;

  // Registers template 201 (child, visible, 9-point font, no controls,
  // 220 x 67 dialog units); the constructor does it as well.
  static void RegisterTemplate();

  // Reads the data chunk of a wave file into `buffer` (MAX_WAVE_SAMPLES
  // samples), trims it, stores the trimmed count in `count` and repaints
  // the view; a file that cannot be opened, or lacks its "WAVE", "fmt " or
  // "data" chunk, leaves both as they were and repaints nothing.
  // (The analysis part's reader; the view repaints in OnWaveRead.)
  using CVoiceAnalysis::ReadWave;
  void ReadWave(const std::string& path, short* buffer, int& count) { ReadWave(path.c_str(), buffer, count); }

  // Plays m_strCurFile when idle.
  void PlayWave();
  // Records into the temporary recout.wav when idle; the parent's recTime
  // ends it.
  void RecordWave();
  // When idle: shows m_strCompFile and scores the last recording against
  // it (ResultPitch); m_strCurFile names the recording again.
  void CompareWave();
  // Finishes a recording (EndRec, then ResultPitch with a comparison file)
  // or stops playback.
  void StopWave();

  // Playback thread: marks the view idle and posts WM_PLAYEND.
  void OnPlaybackEnd() override;

  BOOL PreTranslateMessage(MSG* msg) override;

  // Draw the whole client rectangle into `dc`.
  void DrawWaveform(HDC dc);
  void DrawPitchContours(HDC dc);

  // The parent control, or null.
  IVoiceViewParent* GetParentControl() const;

  std::atomic<int> m_nState{STATE_IDLE};
  std::string m_strCurFile;   // recording target, playback source, file on display
  std::string m_strCompFile;  // comparison file; empty: none
  UINT_PTR m_nTimer = 0;      // recording timer, 0 when none runs

  DECLARE_MESSAGE_MAP()

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  // WM_PAINT, WM_DESTROY, WM_TIMER, WM_ERASEBKGND.
  void OnPaint() override;
  void OnDestroy() override;
  void OnTimer(UINT_PTR id) override;
  BOOL OnEraseBkgnd(HDC hdc) override;
  // WM_PLAYEND.
  LRESULT OnPlayEndNotify(WPARAM wParam, LPARAM lParam);

  void OnWaveRead() override;

 private:
  // Shared end of a recording: stop, show the recording, EndRec, and score
  // it against the comparison file when one is set.
  void FinishRecording();
  // Reads `path` into a second buffer of its own and scores the display
  // samples against it.
  float CompareWithFile(const std::string& path);

  // Set while the object is being destroyed: the parent is no longer asked.
  bool m_bDestroying = false;
};
