# shellcheck shell=bash
# Start hook: overlays a newcomer sees at once.
# - Fonts: the services' font words "classic" and "digital" name
#   tools/fonts/OpenSans-Regular.ttf and tools/fonts/DS-DIGIB.ttf (the weather
#   panels' light face is tools/fonts/OpenSans-Light.ttf), and the
#   score services draw with Roboto-Regular.ttf, RobotoMono-Medium.ttf and
#   Play-Bold.ttf from there; when the staged package has none, a system font
#   is linked under each name.
# - services.txt: when localdata/ has none yet, a default document with a
#   custom graphics (clock, date and a text zone) and a slideshow of the two
#   pictures in tools/slideshow/. A services.txt written earlier (by the HTTP
#   API or by hand) is kept.

qv_link_font() {  # target name, candidate system fonts...
  local target=$QV_PACKAGE_DIR/tools/fonts/$1 candidate
  shift
  [ -e "$target" ] && return 0
  for candidate in "$@"; do
    if [ -f "$candidate" ]; then
      ln -sfn "$candidate" "$target"
      return 0
    fi
  done
  log "services: no system font for $(basename "$target"); zones with that font use cairo's default face"
}

start() {
  mkdir -p "$QV_PACKAGE_DIR/tools/fonts" "$QV_PACKAGE_DIR/localdata"
  qv_link_font OpenSans-Regular.ttf /usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  qv_link_font OpenSans-Light.ttf /usr/share/fonts/truetype/open-sans/OpenSans-Light.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  qv_link_font DS-DIGIB.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  qv_link_font Roboto-Regular.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  qv_link_font RobotoMono-Medium.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  qv_link_font Play-Bold.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

  local services=$QV_PACKAGE_DIR/localdata/services.txt
  [ -e "$services" ] && return 0
  local slides="file://$QV_PACKAGE_DIR/tools/slideshow"
  cat > "$services.tmp" <<JSON
{"services":[
 {"enabled":1,"id":1,"name":"customGraphics","customName":"Welcome","zIndex":2,
  "pos_x":16,"pos_y":16,"width":1920,"height":1080,"coordSystem":"top_right","clockFormat":"24h",
  "background":"custom","customAreaColor":"20,24,32,0.75","customAreaWidth":420,"customAreaHeight":140,
  "customAreaCorners":"round",
  "mappingZones":[
   {"type":"plain","name":"clock","text":[{"source":"#timesec","active":true}],
    "pos_x":20,"pos_y":14,"wrapText":false,"textLines":1,"textWidth":380,"textAlign":"A_LEFT",
    "textColor":"255,255,255","font":"digital","fontSize":48,"switchingTime":0},
   {"type":"plain","name":"date","text":[{"source":"#dateuk","active":true}],
    "pos_x":20,"pos_y":14,"wrapText":false,"textLines":1,"textWidth":380,"textAlign":"A_RIGHT",
    "textColor":"160,200,255","font":"classic","fontSize":24,"switchingTime":0},
   {"type":"plain","name":"title","text":[{"source":"Hello from quillvista","active":true}],
    "pos_x":20,"pos_y":84,"wrapText":false,"textLines":1,"textWidth":380,"textAlign":"A_LEFT",
    "textColor":"255,200,80","font":"classic","fontSize":32,"switchingTime":0}]},
 {"enabled":1,"id":2,"name":"images","customName":"Slides","zIndex":1,"automationType":"time",
  "width":1920,"height":1080,
  "overlayList":[
   {"imgPath":"$slides/slide1.png","coordSystem":"bottom_left","pos_x":16,"pos_y":16,"duration":5},
   {"imgPath":"$slides/slide2.png","coordSystem":"bottom_left","pos_x":16,"pos_y":16,"duration":5}]}
]}
JSON
  mv "$services.tmp" "$services"
  log "services: default services.txt staged (custom graphics \"Welcome\", slideshow \"Slides\");" \
    "change the title with: curl 'http://127.0.0.1:22430/customGraphics.cgi?service_id=1&title=Hi'"
}

stop() {
  :  # files only; nothing runs
}
