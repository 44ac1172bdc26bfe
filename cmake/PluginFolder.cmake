# The program's own GStreamer plugin folder beside the executable. Start-up empties the system plugin paths,
# so this folder must hold every plugin file whose factories the pipelines create (and decodebin's demuxers
# and decoders for the files the clip studio opens), and no other: a second plugin offering one of our
# stand-in factory names would compete with it.
set(KELVANE_SYSTEM_PLUGINS
  coreelements        # capsfilter, tee, queue, valve, filesrc, filesink, fakesink
  typefindfunctions   # decodebin and the discoverer need the type finders
  playback            # decodebin
  rtpmanager          # rtpbin, rtprtxsend
  rtp                 # rtph264pay, rtpopuspay
  udp                 # udpsink, udpsrc
  videotestsrc
  videoconvertscale   # videoconvert, videoscale
  videorate
  videocrop
  x264                # x264enc
  videoparsersbad     # h264parse
  opus                # opusenc, opusdec
  audiotestsrc
  audioconvert
  audioresample
  audiomixer
  voaacenc
  libav               # avenc_aac and the decoders of decodebin
  audioparsers        # aacparse
  isomp4              # mp4mux, qtdemux (MP4, MOV, M4V)
  matroska            # MKV and WebM
  vpx                 # VP8 and VP9 of WebM files
  jpeg                # jpegenc
  gdkpixbuf           # gdkpixbufoverlay
  # The web view's own microphone capture and sound output (its level meter): its device monitor lists our
  # stand-in's devices, its capture ends in an appsink, and its audio context plays through autoaudiosink.
  app                 # appsink, appsrc
  autodetect          # autoaudiosink
  pulseaudio          # pulsesink
)

function(kelvane_assemble_plugin_folder)
  file(MAKE_DIRECTORY ${KELVANE_PLUGIN_DIR})
  foreach(name IN LISTS KELVANE_SYSTEM_PLUGINS)
    set(source ${GST_SYSTEM_PLUGIN_DIR}/libgst${name}.so)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "GStreamer plugin ${source} is missing; run the set-up script")
    endif()
    file(CREATE_LINK ${source} ${KELVANE_PLUGIN_DIR}/libgst${name}.so SYMBOLIC)
  endforeach()
endfunction()
