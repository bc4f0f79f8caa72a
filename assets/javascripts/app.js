/* Kalnor Sorvanta web admin: small page behaviours on top of jQuery, Bootstrap and Bootstrap Switch. */
$(function () {
  'use strict';

  // Forms start with the cursor in their main field (no page has both).
  $('#password').focus();
  $('#domain').focus();

  // The settings page draws its on/off options as switches.
  $.fn.bootstrapSwitch.defaults.size = 'mini';
  $([
    'sorvanta_server_enabled',
    'block_server_enabled',
    'cache_server_enabled',
    'traverse_blocklist_subdomains',
    'traverse_custom_blocklist_subdomains',
    'traverse_external_blocklist_subdomains',
    'traverse_exceptions_subdomains',
    'traverse_external_exceptions_subdomains',
    'show_request_querystring',
    'enable_blocklist'
  ].map(function (name) { return 'input[type="checkbox"][name="' + name + '"]'; }).join(', ')).bootstrapSwitch();
  // The private reverse switch beside the upstream servers (the Local names page keeps a box).
  $('.settings-form input[type="checkbox"][name="answer_private_reverse"]').bootstrapSwitch();

  // The cache page shows the details of one entry at a time.
  $('.cache-item-data').on('show.bs.collapse', function () {
    $('.cache-item-data.in').not(this).collapse('hide');
  });
});
