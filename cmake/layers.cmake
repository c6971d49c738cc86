# The layers of services/zedored, lowest first, and what each may use besides itself. The one
# statement of the arrows: the include, link and symbol checks all read it.
#   base  -
#   json  base
#   plan  base json
#   llm   base json plan
#   http  base json
#   store base
#   main  everything
set(layers base json plan llm http store main)
set(allowed_base "")
set(allowed_json "base")
set(allowed_plan "base;json")
set(allowed_llm "base;json;plan")
set(allowed_http "base;json")
set(allowed_store "base")
set(allowed_main "base;json;plan;llm;http;store")
