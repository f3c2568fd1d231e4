// Placeholder of the administration app: it only shows the server's version.
(function () {
  var v = document.querySelector('meta[name="kr-version"]');
  if (v) document.getElementById('app').insertAdjacentHTML('beforeend', '<p>Version ' + v.content + '</p>');
})();
