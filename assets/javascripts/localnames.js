/* Kalnor Sorvanta web admin, local names page: a chosen hosts file is read into the import text. */
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var input = document.getElementById('hosts_file');
  var text = document.getElementById('hosts');
  if (!input || !text || !window.FileReader) return;
  input.addEventListener('change', function () {
    var file = input.files && input.files[0];
    if (!file) return;
    var reader = new FileReader();
    reader.onload = function () { text.value = reader.result; };
    reader.readAsText(file);
  });
});
