# HTTP port and HTTP_Link against the scripted server (loopback 22000;
# nothing may listen on 22999), which runs for the duration of the Titan run.
set(_http_expect
  --expect "TC_x_no_notifications=fail:Timeout waiting for completion of HTTP connection"
  --expect "TC_x_refused=fail:HTTP connection to client failed"
  --expect "TC_x_silent=fail:Timeout waiting for HTTP response"
  --expect "TC_x_early_close=fail:Timeout waiting for HTTP response"
  --expect "TC_x_queued_notice=fail:HTTP connection to client failed"
  --expect "TC_x_unexpected_status=fail:Unexpected HTTP response "
  --expect "TC_x_unexpected_binary=fail:Unexpected (binary) HTTP response "
  --expect "TC_x_flood_length=fail:Timeout waiting for HTTP response"
  --expect "TC_x_flood_chunk=fail:Timeout waiting for HTTP response"
  --expect "TC_x_flood_chunks=fail:Timeout waiting for HTTP response"
  --expect "TC_x_flood_close=fail:Timeout waiting for HTTP response"
  --expect "TC_x_no_pars=fail:no HTTP parameters set"
  --expect "TC_x_no_init=error"
  --expect "TC_x_both_bodies=fail:either binary_body or body must be used"
  --expect "TC_x_use_ssl=error"
  --expect "TC_x_crlf_name=error"
  --expect "TC_x_lf_value=error"
  --expect "TC_x_cr_value=error"
  --expect "TC_x_crlf_uri=error")
# The run-time errors must be the refusals themselves; a flood ends with the
# port's warning, which names the bound; octets with no request outstanding
# give one warning per connection.
set(_http_errors
  --error "TC_x_no_init=non-specific template of type @HTTP_Link.HTTP_Link_Params"
  --error "TC_x_use_ssl=use_ssl is true"
  --error "TC_x_crlf_name=a header name holds CR or LF"
  --error "TC_x_lf_value=a header value holds CR or LF"
  --error "TC_x_cr_value=a header value holds CR or LF"
  --error "TC_x_crlf_uri=the URI holds CR or LF"
  --warning "TC_x_flood_length=response too large (a body of 999999999999999 octets announced, more than the bound of 16777216 octets)"
  --warning "TC_x_flood_chunk=response too large (a chunk of 281474976710655 octets (ffffffffffff hex) announced after 0 body octets would pass the bound of 16777216 octets)"
  --warning "TC_x_flood_chunks=response too large (a chunk of 65536 octets (10000 hex) announced after 16777216 body octets would pass the bound of 16777216 octets)"
  --warning "TC_x_flood_close=response too large (more body octets received than the bound of 16777216 octets)"
  --warning-count "TC_unasked_octets=2:with no request outstanding"
  --warning-count "TC_after_answer=1:with no request outstanding")
add_test(NAME http_port
  COMMAND python3 ${CURRENT_PART_DIR}/http_peer.py --port 22000 --
    python3 ${PROJECT_SOURCE_DIR}/scripts/check_errors.py
      --workdir ${CMAKE_BINARY_DIR}/testrun/http_port ${_http_errors} --
    python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${CURRENT_PART_DIR}/HTTP_Tests.cfg
      --workdir ${CMAKE_BINARY_DIR}/testrun/http_port --timeout 150 ${_http_expect})
set_tests_properties(http_port PROPERTIES TIMEOUT 180)
